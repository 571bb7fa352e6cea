"""Entry_Table: a fixed form of label and entry pairs, built at once from a list of names."""
from .labelled_entry import ENTRY_WIDTH, LABEL_WIDTH, labelled_entry


class Entry_Table:
    """One row per name in `parent`; `get()` reads the whole form as a dictionary."""

    def __init__(self, parent, entry_names, label_width=LABEL_WIDTH, entry_width=ENTRY_WIDTH):
        self.parent = parent
        self.entries = {
            name: labelled_entry(parent, row, name, label_width, entry_width)
            for row, name in enumerate(entry_names)
        }

    def get(self):
        """Every row's text, keyed by its name, in the order of the rows."""
        return {name: entry.get() for name, entry in self.entries.items()}

    def clear(self):
        for entry in self.entries.values():
            entry.delete(0, "end")
