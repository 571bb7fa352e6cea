"""Reading a user's collection file and cleaning its records, before any of them is indexed.

The collection is a CSV or TSV file with a header row, or a JSON Lines file with the record keys
of patents.json.  Its lines are read as `Line` items, each one of a kind: a JSON text still to
be read, a table row already taken apart by the header, or a line already known to be unusable
with the reason.  `clean_record` makes each usable one a record with the keys and value forms of
patents.json, or raises `BadRow` with the reason, in the user's words.
"""
from __future__ import annotations

import codecs
import csv
import datetime
import hashlib
import json
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from tqdm import tqdm  # type: ignore[import-untyped]

from .records import FIELD_LABELS
from .text import fold

# The record keys, each with the header names that a column of it may carry.  Names are
# compared folded (case and width ignored), with "_" read as a space.
COLUMN_NAMES = {
    "number": ("公告號", "公開號", "證書號", "publication number", "number"),
    "title": ("名稱", "專利名稱", "title"),
    "abstract": ("摘要", "abstract"),
    "applicant": ("申請人", "專利權人", "applicant", "assignee"),
    "inventors": ("發明人", "inventor", "inventors"),
    "ipc": ("ipc", "國際分類"),
    "filing_date": ("申請日", "filing date"),
    "publication_date": ("公告日", "公開日", "publication date"),
}
REQUIRED = ("number", "title")
# Names and codes in one cell: "陳測試; 林示範", "H01M 10/42；H01M 50/20".
_LIST_SEPARATOR = re.compile(r"[;；|\n]")
_DATE = re.compile(r"(\d{4})[-/.]?(\d{1,2})[-/.]?(\d{1,2})")
SAMPLE_BYTES = 1 << 20


class CollectionError(Exception):
    """A collection file that cannot be imported at all; the text is for the user."""


class BadRow(Exception):
    """A line that cannot be imported; the text is the reason, for the user."""


@dataclass(frozen=True)
class JsonLine:
    """A line of a JSON Lines file, not read yet."""
    line: int
    text: str


@dataclass(frozen=True)
class TableRow:
    """A row of a table, its cells by record key."""
    line: int
    cells: dict[str, str]


@dataclass(frozen=True)
class BadLine:
    """A line found unusable while reading it."""
    line: int
    reason: str


Line = JsonLine | TableRow | BadLine


def check_encoding(name: str) -> str:
    """`name` when it names a text encoding that Python knows; CollectionError otherwise."""
    try:
        # Some bytes, since empty ones are decoded without asking the codec; the byte-to-byte
        # codecs (base64, zlib …) are refused here too.
        b"\0\0\0\0".decode(name)
    except LookupError:
        raise CollectionError(f"不認得的文字編碼「{name}」，請改用例如 utf-8 或 cp950") from None
    except ValueError:  # a text encoding all the same, which these bytes do not suit
        pass
    return name


# --- reading -----------------------------------------------------------------------------------

def detect_encoding(source: Path, sample: bytes) -> str:
    """UTF-8 (with or without its byte-order mark) when the start of the file reads as UTF-8,
    else cp950 (Big5 with the Microsoft additions) when it reads as that."""
    if sample.startswith(codecs.BOM_UTF8):
        return "utf-8-sig"
    for candidate in ("utf-8", "cp950"):
        decoder = codecs.getincrementaldecoder(candidate)()
        try:
            decoder.decode(sample, final=len(sample) < SAMPLE_BYTES)
        except UnicodeDecodeError:
            continue
        return candidate
    raise CollectionError(f"無法判斷「{source}」的文字編碼（不是 UTF-8 也不是 Big5），"
                          "請用 --encoding 指定")


@dataclass
class Source:
    """The lines of the collection file, decoded, with the progress of reading them."""
    path: Path
    handle: IO[bytes]
    encoding: str
    bar: tqdm[Any]
    problems: list[tuple[int, str]]
    line: int = 0
    # Of the bytes as they were read, so that the index is known by what it was made from.
    digest: Any = field(default_factory=hashlib.sha256)

    def lines(self) -> Iterator[str]:
        """Each decoded line; one that does not decode is skipped as a problem."""
        for raw in self.handle:
            self.line += 1
            self.bar.update(len(raw))
            self.digest.update(raw)
            if self.line == 1 and self.encoding == "utf-8-sig":
                raw = raw.removeprefix(codecs.BOM_UTF8)
            try:
                yield raw.decode(self.encoding)
            except UnicodeDecodeError:
                self.problems.append((self.line, f"無法以 {self.encoding} 解碼"))


def _header_keys(path: Path, names: list[str]) -> dict[str, int]:
    """Which column holds each record key; CollectionError when a required one is missing."""
    wanted = {" ".join(fold(name).replace("_", " ").split()): key
              for key, known in COLUMN_NAMES.items() for name in known}
    found: dict[str, int] = {}
    for position, name in enumerate(names):
        key = wanted.get(" ".join(fold(name).replace("_", " ").split()))
        if key is not None and key not in found:
            found[key] = position
    missing = [key for key in REQUIRED if key not in found]
    if missing:
        raise CollectionError(_missing_message(path, missing))
    return found


def _missing_message(path: Path, missing: list[str]) -> str:
    wanted = "；".join(f"{FIELD_LABELS[key]}（{'、'.join(COLUMN_NAMES[key])}）" for key in missing)
    return f"「{path}」缺少必要的欄位：{wanted}"


def _table_lines(source: Source) -> Iterator[TableRow | BadLine]:
    lines = source.lines()
    first = next(lines, None)
    while first is not None and not first.strip():
        first = next(lines, None)
    if first is None:
        raise CollectionError(f"「{source.path}」是空的，沒有標題列")
    delimiter = "\t" if first.count("\t") > first.count(",") else ","
    header = next(csv.reader([first], delimiter=delimiter))
    columns = _header_keys(source.path, header)
    reader = csv.reader(lines, delimiter=delimiter)
    start = source.line + 1
    for row in reader:
        line, start = start, source.line + 1
        if not any(cell.strip() for cell in row):
            continue
        if len(row) > len(header) and any(cell.strip() for cell in row[len(header):]):
            yield BadLine(line, f"欄位比標題列多（{len(row)} 欄，標題列 {len(header)} 欄）")
            continue
        yield TableRow(line, {key: row[position] if position < len(row) else ""
                              for key, position in columns.items()})


def is_json_lines(path: Path, sample: bytes) -> bool:
    if path.suffix.lower() in (".jsonl", ".ndjson", ".json"):
        return True
    if path.suffix.lower() in (".csv", ".tsv", ".tab", ".txt"):
        return False
    return sample.lstrip(codecs.BOM_UTF8 + b" \t\r\n").startswith(b"{")


# --- checking a record -------------------------------------------------------------------------

def _text(record: dict[str, Any], key: str) -> str:
    value = record.get(key, "")
    if value is None:
        return ""
    if not isinstance(value, str):
        raise BadRow(f"{FIELD_LABELS[key]}不是文字")
    return " ".join(value.split())


def _names(record: dict[str, Any], key: str) -> list[str]:
    value = record.get(key, "")
    if isinstance(value, list):
        if not all(isinstance(item, str) for item in value):
            raise BadRow(f"{FIELD_LABELS[key]}不是文字")
        items = value
    elif isinstance(value, str) or value is None:
        items = _LIST_SEPARATOR.split(value or "")
    else:
        raise BadRow(f"{FIELD_LABELS[key]}不是文字")
    return [" ".join(item.split()) for item in items if item.strip()]


def _date(record: dict[str, Any], key: str) -> str:
    text = _text(record, key)
    if not text:
        return ""
    match = _DATE.fullmatch(fold(text))
    try:
        if match is None:
            raise ValueError(text)
        return datetime.date(*(int(part) for part in match.groups())).isoformat()
    except ValueError:
        raise BadRow(f"{FIELD_LABELS[key]}「{text}」不是日期") from None


def clean_record(record: dict[str, Any]) -> dict[str, Any]:
    """The record with the keys and value forms of patents.json; BadRow when it is unusable."""
    number, title = _text(record, "number"), _text(record, "title")
    if not number:
        raise BadRow("沒有公告號")
    if not title:
        raise BadRow("沒有名稱")
    return {"number": number, "title": title, "abstract": _text(record, "abstract"),
            "applicant": _text(record, "applicant"), "inventors": _names(record, "inventors"),
            "ipc": _names(record, "ipc"), "filing_date": _date(record, "filing_date"),
            "publication_date": _date(record, "publication_date")}


def _json_lines(source: Source) -> Iterator[JsonLine]:
    for text in source.lines():
        if text.strip():
            yield JsonLine(source.line, text)


def lines_of(source: Source, json_lines: bool) -> Iterator[Line]:
    """The items of the file's lines, in their order."""
    return _json_lines(source) if json_lines else _table_lines(source)


def record_of(item: Line) -> dict[str, Any]:
    """The clean record of one item; BadRow when it is unusable."""
    if isinstance(item, BadLine):
        raise BadRow(item.reason)
    return clean_record(_json_object(item.text) if isinstance(item, JsonLine) else item.cells)


def _json_object(text: str) -> dict[str, Any]:
    try:
        record = json.loads(text)
    except ValueError:
        raise BadRow("不是有效的 JSON") from None
    if not isinstance(record, dict):
        raise BadRow("不是 JSON 物件")
    return record
