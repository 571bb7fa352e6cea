"""Set_Table: named text rows that a product fills and reads back by name."""
from typing import Any

from .labelled_entry import labelled_entry


class Set_Table:
    """A table of named text rows stacked in `parent`, one per name, in the order added."""

    def __init__(self, parent: Any) -> None:
        self.parent = parent
        self._entries: dict[str, Any] = {}

    def add_entry_name(self, name: str) -> None:
        """Show an editable row for `name`; a name that already has a row keeps it."""
        if name not in self._entries:
            self._add_row(name)

    def get(self, name: str) -> str:
        """The current text of the row `name`; KeyError for a name never added."""
        text: str = self._entries[name].get()
        return text

    def set(self, name: str, value: object) -> None:
        """Put `value` into the row `name`, adding the row first if there is none.

        Values such as a chosen file path arrive without a row made for them; showing them
        in a row of their own lets the user see what was chosen.
        """
        entry = self._entries.get(name)
        if entry is None:
            entry = self._add_row(name)
        entry.delete(0, "end")
        entry.insert(0, value)

    def delete_all(self) -> None:
        """Empty every row; the rows stay, so the same names can be read and set again."""
        for entry in self._entries.values():
            entry.delete(0, "end")

    def _add_row(self, name: str) -> Any:
        entry = labelled_entry(self.parent, len(self._entries), name)
        self._entries[name] = entry
        return entry
