"""The family's ready-made customtkinter widgets, gathered on one object.

Products take the classes from an instance (`Customtkinter_Model().Set_Table`), so a product
that needs a variant can hand in its own model without touching the call sites.
"""
from .ctk_calendar import CTkCalendar
from .entry_table import Entry_Table
from .set_button import Set_Button
from .set_table import Set_Table


class Customtkinter_Model:
    Entry_Table = Entry_Table
    Set_Table = Set_Table
    Set_Button = Set_Button
    CTkCalendar = CTkCalendar
