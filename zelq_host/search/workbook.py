"""The rows of an Excel workbook (.xlsx), read as a table's rows are.

openpyxl reads the sheet in its read-only mode, which streams the rows from the file instead of
building the whole workbook in memory.  Each cell becomes the text that a CSV export of it would
hold: a cell that Excel stores as a date is a date, YYYY-MM-DD; a whole number is written
without ".0"; an empty cell is empty.
"""
from __future__ import annotations

import datetime
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from .file_names import shown


class WorkbookError(Exception):
    """A workbook that cannot be read; the text is for the user."""


def is_workbook(path: Path) -> bool:
    """Whether the file is an Office Open XML workbook, whatever its name."""
    try:
        with zipfile.ZipFile(path) as archive:
            return "xl/workbook.xml" in archive.namelist()
    except (OSError, zipfile.BadZipFile):
        return False


def cell_text(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, datetime.datetime):
        return value.date().isoformat()
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def rows(path: Path, sheet: str | None) -> Iterator[tuple[int, list[str]]]:
    """Each row of the sheet (the first one unless named) with its row number."""
    # Imported here: every process of an import's pool loads this module, and only a workbook
    # needs the library, which weighs more than the rest of the import.
    import openpyxl  # type: ignore[import-untyped]
    from openpyxl.utils.exceptions import InvalidFileException  # type: ignore[import-untyped]

    try:
        book = openpyxl.load_workbook(path, read_only=True, data_only=True)
    except (InvalidFileException, zipfile.BadZipFile, KeyError, ValueError) as error:
        raise WorkbookError(f"無法讀取 Excel 活頁簿「{shown(path)}」：{error}") from None
    try:
        if sheet is None:
            if not book.worksheets:
                raise WorkbookError(f"Excel 活頁簿「{shown(path)}」沒有工作表")
            chosen = book.worksheets[0]
        elif sheet in book.sheetnames:
            chosen = book[sheet]
        else:
            raise WorkbookError(f"Excel 活頁簿「{shown(path)}」沒有名為「{sheet}」的工作表"
                                f"（有：{'、'.join(book.sheetnames)}）")
        # The rows from the sheet's first, empty ones too, so that the numbers are Excel's.
        for number, values in enumerate(chosen.iter_rows(min_row=1, values_only=True), start=1):
            yield number, [cell_text(value) for value in values]
    finally:
        book.close()
