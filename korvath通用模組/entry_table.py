"""Entry_Table: a fixed form of label and entry pairs, built at once from a list of names."""
from collections.abc import Iterable
from typing import Any

from .labelled_entry import ENTRY_WIDTH, LABEL_WIDTH, labelled_entry


class Entry_Table:
    """One row per name in `parent`; `get()` reads the whole form as a dictionary."""

    def __init__(self, parent: Any, entry_names: Iterable[str], label_width: int = LABEL_WIDTH,
                 entry_width: int = ENTRY_WIDTH) -> None:
        self.parent = parent
        self.entries = {
            name: labelled_entry(parent, row, name, label_width, entry_width)
            for row, name in enumerate(entry_names)
        }

    def get(self) -> dict[str, str]:
        """Every row's text, keyed by its name, in the order of the rows."""
        return {name: entry.get() for name, entry in self.entries.items()}

    def clear(self) -> None:
        for entry in self.entries.values():
            entry.delete(0, "end")
