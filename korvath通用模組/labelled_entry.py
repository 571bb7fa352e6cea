"""One row of a form: a label with the row's name and an entry beside it."""
from typing import Any

# Sized for the family's 395 px input card: the label takes the name, the entry the rest.
LABEL_WIDTH = 80
ENTRY_WIDTH = 280


def labelled_entry(parent: Any, row: int, name: str, label_width: int = LABEL_WIDTH,
                   entry_width: int = ENTRY_WIDTH) -> Any:
    """Grid a label and an entry into `row` of `parent`; return the entry."""
    import customtkinter

    label = customtkinter.CTkLabel(parent, text=name, width=label_width, anchor="w")
    label.grid(row=row, column=0, padx=(0, 5), pady=2, sticky="w")
    entry = customtkinter.CTkEntry(parent, width=entry_width)
    entry.grid(row=row, column=1, pady=2, sticky="ew")
    return entry
