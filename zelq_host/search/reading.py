"""Reading a user's collection file and cleaning its records, before any of them is indexed.

The collection is a CSV or TSV file with a header row, or a JSON Lines file with the record keys
of patents.json.  Its lines are read as `Line` items, each one of a kind: a JSON text still to
be read, a table row already taken apart by the header, or a line already known to be unusable
with the reason.  `fields.clean_record` makes each usable one a record with the keys and value
forms of patents.json, or raises `BadRow` with the reason, in the user's words.
"""
from __future__ import annotations

import codecs
import csv
import hashlib
import json
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from tqdm import tqdm  # type: ignore[import-untyped]

from .fields import BadRow, Cleaned, clean_record, column_key, missing_columns

SAMPLE_BYTES = 1 << 20


class CollectionError(Exception):
    """A collection file that cannot be imported at all; the text is for the user."""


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
    found: dict[str, int] = {}
    for position, name in enumerate(names):
        key = column_key(name)
        if key is not None and key not in found:
            found[key] = position
    if missing := missing_columns(found):
        raise CollectionError(f"「{path}」缺少必要的欄位：{missing}")
    return found


# A description may run to hundreds of thousands of characters in one cell: no limit below
# what the platform's C long holds.
csv.field_size_limit(2**31 - 1)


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


def _json_lines(source: Source) -> Iterator[JsonLine]:
    for text in source.lines():
        if text.strip():
            yield JsonLine(source.line, text)


def lines_of(source: Source, json_lines: bool) -> Iterator[Line]:
    """The items of the file's lines, in their order."""
    return _json_lines(source) if json_lines else _table_lines(source)


def record_of(item: Line) -> Cleaned:
    """The clean record of one item, with its notes; BadRow when it is unusable."""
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
