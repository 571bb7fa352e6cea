"""korvath通用模組: the Korvath product family's shared widgets and handler wrapper.

Every product of the family builds its windows from the same few pieces, so they look and
behave alike:

- `Customtkinter_Model` gathers the ready-made customtkinter widgets: `Set_Table` (named text
  rows), `Set_Button` (buttons addressed by name), `Entry_Table` (a fixed form of label and
  entry pairs) and `CTkCalendar` (a month grid to pick a date).
- `Try_Except_Model` offers `try_except_log`, which wraps a Tk handler so that a failure is
  written to the log instead of breaking the event loop.

customtkinter, tkinter and Pillow are imported only where a widget or an image is made: a
product must be able to import this package, and tell its user what to install, on a machine
where the toolkit is still missing.
"""
from .customtkinter_model import Customtkinter_Model
from .try_except_model import Try_Except_Model

__all__ = ["Customtkinter_Model", "Try_Except_Model"]
