"""The result list of one search job, as a CSV file in the working folder.

One table: a header row, then one row per listed hit, closest first, so that a spreadsheet's
filter or any CSV reader takes the first row as the header.  The fields that a listed hit shows
come first, then every other field of the record.  The command and the settings of
the job are in its report.  UTF-8 with a byte-order mark, because spreadsheet programs on
Windows take a CSV without one for the local code page.
"""
from __future__ import annotations

import csv
import io
import unicodedata
from collections.abc import Sequence
from pathlib import Path

from ..search.records import FIELD_LABELS, MORE_LABELS, Patent
from .atomic_file import write_atomically

# The shown fields first, then every other field of the record.
_FIELDS = (*FIELD_LABELS, *MORE_LABELS)
COLUMNS = ("序號", *FIELD_LABELS.values(), *MORE_LABELS.values())

# A spreadsheet may evaluate a cell as a formula when it starts with one of these signs, in a
# full-width form (＝) as well, and also when invisible control or format characters (a NUL, a
# zero-width space, a byte-order mark, a direction mark) stand before the sign, since it drops
# them.  A leading tab or carriage return is stripped by some programs, which may leave a
# formula behind.  A leading apostrophe makes the cell plain text.
_FORMULA_SIGNS = ("=", "+", "-", "@")
_STRIPPED_STARTS = ("\t", "\r")
_INVISIBLE = ("Cc", "Cf")


def spreadsheet_text(cell: str) -> str:
    """The cell as a spreadsheet shows it literally, without NUL characters, which a reader
    may take for the end of the cell."""
    cell = cell.replace("\0", "")
    if cell.startswith(_STRIPPED_STARTS):
        return "'" + cell
    for char in cell:
        if unicodedata.category(char) not in _INVISIBLE:
            shown = unicodedata.normalize("NFKC", char)
            return "'" + cell if shown.startswith(_FORMULA_SIGNS) else cell
    return cell


def result_list_text(hits: Sequence[Patent]) -> str:
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    writer.writerow(COLUMNS)
    for rank, hit in enumerate(hits, start=1):
        writer.writerow([str(rank), *(spreadsheet_text(getattr(hit, field))
                                      for field in _FIELDS)])
    return out.getvalue()


def write_result_list(path: Path, hits: Sequence[Patent]) -> None:
    """Write the listed hits to `path`, complete or not at all."""
    content = result_list_text(hits).encode("utf-8-sig")
    write_atomically(path, lambda stream: stream.write(content))
