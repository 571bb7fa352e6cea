"""Reading a user's collection file and cleaning its records, before any of them is indexed.

The collection is a CSV or TSV file with a header row, an Excel workbook (.xlsx) whose sheet has
one, or a JSON Lines file with the record keys of patents.json (or one JSON document holding an
array of such records, as patents.json itself does).  Its lines are read as `Line` items, each
one of a kind: a JSON text still to be read, a JSON value already read, a table row already
taken apart by the header, or a line already known to be unusable with the reason.
`fields.clean_record` makes each usable one a record with the keys and value forms of
patents.json, or raises `BadRow` with the reason, in the user's words.

Text files are UTF-8 (with or without its byte-order mark), UTF-16 or UTF-32 with a byte-order
mark, or Big5 (cp950, with the user-defined characters as Windows reads them, see `big5_eudc`);
another encoding is chosen by name.  Lines end with LF, CR LF or a CR alone.  A line that does
not decode is skipped with that reason; the rest of the file is still read.
"""
from __future__ import annotations

import codecs
import csv
import hashlib
import json
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from tqdm import tqdm  # type: ignore[import-untyped]

from . import big5_eudc, workbook
from .fields import NUMBER_KEYS, BadRow, Cleaned, clean_record, column_key, missing_columns
from .file_names import shown

SAMPLE_BYTES = 1 << 20
CHUNK_BYTES = 1 << 20
# A cell may be as long as a description is (csv's own limit is 128 KB); the bound is the
# largest that a C long holds on every system.
FIELD_LIMIT = 2**31 - 1
# A collection written as one JSON document is read whole into memory to be taken apart; a
# larger one is refused with the hint to write it as JSON Lines.
DOCUMENT_BYTES = 200 * 1024 * 1024

TABLE, JSON_LINES, WORKBOOK = "table", "json", "workbook"


class CollectionError(Exception):
    """A collection file that cannot be imported at all; the text is for the user."""


@dataclass(frozen=True)
class JsonLine:
    """A line of a JSON Lines file, not read yet."""
    line: int
    text: str


@dataclass(frozen=True)
class JsonValue:
    """A record of a JSON document, already read, with the line where it begins."""
    line: int
    value: Any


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


Line = JsonLine | JsonValue | TableRow | BadLine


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


# --- the kind of file --------------------------------------------------------------------------

# Files that are no table of text, by their name and by their first bytes.
_UNSUPPORTED_SUFFIXES = {
    ".xls": "舊版 Excel 活頁簿（.xls）", ".xlsb": "Excel 二進位活頁簿（.xlsb）",
    ".ods": "OpenDocument 試算表（.ods）", ".numbers": "Numbers 試算表",
    ".doc": "Word 文件（.doc）", ".docx": "Word 文件（.docx）", ".pdf": "PDF 文件",
    ".zip": "ZIP 壓縮檔", ".gz": "gzip 壓縮檔", ".7z": "7-Zip 壓縮檔", ".rar": "RAR 壓縮檔",
}
_UNSUPPORTED_STARTS = (
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "Office 97–2003 格式的檔案（例如舊版 Excel 的 .xls）"),
    (b"%PDF-", "PDF 文件"),
    (b"PK\x03\x04", "ZIP 壓縮檔（不是 Excel 活頁簿）"),
    (b"\x1f\x8b", "gzip 壓縮檔"),
    (b"7z\xbc\xaf\x27\x1c", "7-Zip 壓縮檔"),
    (b"Rar!", "RAR 壓縮檔"),
)


def file_kind(path: Path, sample: bytes) -> str:
    """TABLE, JSON_LINES or WORKBOOK; CollectionError naming a format that is not supported."""
    suffix = path.suffix.lower()
    if suffix in (".xlsx", ".xlsm") or (sample.startswith(b"PK\x03\x04")
                                        and workbook.is_workbook(path)):
        return WORKBOOK
    what = _UNSUPPORTED_SUFFIXES.get(suffix) or next(
        (name for start, name in _UNSUPPORTED_STARTS if sample.startswith(start)), None)
    if what is not None:
        raise CollectionError(f"不支援的檔案格式：「{shown(path)}」是{what}；請另存為 .xlsx、"
                              "CSV 或 TSV（UTF-8 或 Big5）或 JSON Lines 後再匯入")
    return JSON_LINES if is_json_lines(path, sample) else TABLE


def is_json_lines(path: Path, sample: bytes) -> bool:
    if path.suffix.lower() in (".jsonl", ".ndjson", ".json"):
        return True
    if path.suffix.lower() in (".csv", ".tsv", ".tab", ".txt"):
        return False
    return sample.lstrip(codecs.BOM_UTF8 + b" \t\r\n").startswith(b"{")


# --- encodings ---------------------------------------------------------------------------------

# Byte-order marks, the longer first: UTF-32 LE begins with the mark of UTF-16 LE.
_MARKS = ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF32_BE, "utf-32"),
          (codecs.BOM_UTF8, "utf-8-sig"),
          (codecs.BOM_UTF16_LE, "utf-16"), (codecs.BOM_UTF16_BE, "utf-16"))
_GUESSES = ("utf-8", "cp950")


def _decodes(data: bytes, encoding: str, final: bool = True) -> bool:
    errors = big5_eudc.HANDLER if big5_eudc.applies_to(encoding) else "strict"
    decoder = codecs.getincrementaldecoder(encoding)(errors)
    try:
        decoder.decode(data, final=final)
    except UnicodeDecodeError:
        return False
    return True


def detect_encoding(source: Path, sample: bytes) -> str:
    """The encoding of the file from its byte-order mark, else UTF-8 when the start of the file
    reads as UTF-8, else cp950 (Big5 with the Microsoft additions and the user-defined
    characters) when it reads as that.  When neither reads every line, the one that reads the
    first line and more of the others, so that the lines it cannot read are skipped."""
    for mark, encoding in _MARKS:
        if sample.startswith(mark):
            return encoding
    whole = len(sample) < SAMPLE_BYTES
    for candidate in _GUESSES:
        if _decodes(sample, candidate, final=whole):
            return candidate
    lines = sample.splitlines()
    if not whole:  # the last one may be cut in the middle of a character
        lines = lines[:-1]
    lines = [line for line in lines if line.strip()]
    read = {candidate: [_decodes(line, candidate) for line in lines] for candidate in _GUESSES}
    usable = [candidate for candidate in _GUESSES if read[candidate] and read[candidate][0]]
    if usable:
        return max(usable, key=lambda candidate: sum(read[candidate]))
    raise CollectionError(f"無法判斷「{shown(source)}」的文字編碼（不是 UTF-8 也不是 Big5），"
                          "請用 --encoding 指定")


def _is_wide(encoding: str) -> bool:
    """Whether a line end of the encoding is more than its one byte."""
    return codecs.lookup(encoding).name.startswith(("utf-16", "utf-32"))


_LINE_END = re.compile(r"\r\n|\r|\n")


@dataclass
class Source:
    """The lines of the collection file, decoded, with the progress of reading them."""
    path: Path
    handle: IO[bytes]
    encoding: str
    bar: tqdm[Any]
    problems: list[tuple[int, str]]
    # Lines kept, with something the user should know about them.
    notes: list[tuple[int, str]] = field(default_factory=list)
    sheet: str | None = None
    line: int = 0
    # The bytes of the line read last, as they were in the file (none in UTF-16 or UTF-32).
    raw: bytes | None = None
    # The quotes in the lines read so far, so that a record of a table that goes on over
    # several lines tells whether a quote in it never closed.
    quotes: int = 0
    # How many lines were skipped because they did not decode.
    undecoded: int = 0
    # Of the bytes as they were read, so that the index is known by what it was made from.
    digest: Any = field(default_factory=hashlib.sha256)

    def lines(self) -> Iterator[str]:
        """Each decoded line, with its line end; one that does not decode is skipped and
        recorded as a problem."""
        if _is_wide(self.encoding):
            yield from self._wide_lines()
            return
        for raw in self._raw_lines():
            self.line += 1
            self.raw = raw
            try:
                text = raw.decode(self.encoding)
            except UnicodeDecodeError:
                rescued = self._rescued(raw)
                if rescued is None:
                    continue
                text = rescued
            if self.line == 1:
                text = text.removeprefix("\ufeff")
            self.quotes += text.count('"')
            yield text

    def _rescued(self, raw: bytes) -> str | None:
        """A line that does not decode as it is: read with the user-defined characters of
        Big5 where they may be what it holds, else recorded as a problem."""
        if big5_eudc.applies_to(self.encoding):
            try:
                text = raw.decode(self.encoding, big5_eudc.HANDLER)
            except UnicodeDecodeError:
                pass
            else:
                self.notes.append((self.line, "含有 Big5 造字（使用者自訂字元），"
                                              "以 Windows 的私用區字元讀入"))
                return text
        self.problems.append((self.line, f"無法以 {self.encoding} 解碼"))
        self.undecoded += 1
        return None

    def read_all(self) -> None:
        """Count the whole file as read, for a format that is read by its own library."""
        while chunk := self.handle.read(CHUNK_BYTES):
            self._count(chunk)

    def _count(self, chunk: bytes) -> None:
        self.bar.update(len(chunk))
        self.digest.update(chunk)

    def _raw_lines(self) -> Iterator[bytes]:
        """The file's lines as bytes, ended by LF, CR LF or a lone CR, read a chunk at a time
        so that a file of CR-ended lines, or one very long line, is not one read."""
        head: list[bytes] = []  # the start of a line that the chunks so far have not ended
        while chunk := self.handle.read(CHUNK_BYTES):
            self._count(chunk)
            if head and head[-1].endswith(b"\r"):  # ended, and perhaps by CR LF
                if chunk.startswith(b"\n"):
                    head.append(b"\n")
                    chunk = chunk[1:]
                yield b"".join(head)
                head = []
                if not chunk:
                    continue
            parts = chunk.splitlines(keepends=True)
            tail = None if parts[-1].endswith(b"\n") else parts.pop()
            if parts:
                if head:
                    parts[0] = b"".join(head) + parts[0]
                    head = []
                yield from parts
            if tail is not None:
                head.append(tail)
        if head:
            yield b"".join(head)

    def _wide_lines(self) -> Iterator[str]:
        # Decoded a chunk at a time: a byte that ends a line in UTF-8 may be half of another
        # character here.  A code unit that does not decode (a lone surrogate) is replaced.
        decoder = codecs.getincrementaldecoder(self.encoding)("replace")
        self.raw = None
        pending = ""
        while True:
            chunk = self.handle.read(CHUNK_BYTES)
            self._count(chunk)
            text = pending + decoder.decode(chunk, final=not chunk)
            start = 0
            for end in _LINE_END.finditer(text):
                if end.group() == "\r" and end.end() == len(text) and chunk:
                    break  # an LF may follow in the next chunk
                self.line += 1
                line = text[start:end.end()]
                self.quotes += line.count('"')
                yield line.removeprefix("\ufeff") if self.line == 1 else line
                start = end.end()
            pending = text[start:]
            if not chunk:
                break
        if pending:
            self.line += 1
            self.quotes += pending.count('"')
            yield pending.removeprefix("\ufeff") if self.line == 1 else pending


def _header_keys(source: Source, names: list[str],
                 undecodable: int | None = None) -> dict[str, int]:
    """Which column holds each record key; CollectionError when a required one is missing.
    `undecodable` is the line of one before the header that did not decode."""
    found: dict[str, int] = {}
    for position, name in enumerate(names):
        key = column_key(name)
        if key is not None and key not in found:
            found[key] = position
    if missing := missing_columns(found):
        raise CollectionError(_wrong_encoding(source, names, undecodable)
                              + f"「{shown(source.path)}」缺少必要的欄位：{missing}")
    return found


# Characters that no header of a text read in its right encoding holds: the replacement
# character, private-use ones, and control characters but the tab and the line ends.
_GARBLED = re.compile("[\ufffd\ue000-\uf8ff\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")


def _wrong_encoding(source: Source, names: list[str], undecodable: int | None) -> str:
    """The start of the message about a header without its columns when its encoding looks
    wrong: a line before it did not decode, another encoding reads the required columns in it,
    or its text holds characters that no header has.  Empty otherwise."""
    if source.encoding == WORKBOOK:
        return ""
    tried = source.encoding
    if undecodable is not None:
        return (f"文字編碼看來不對：第 {undecodable} 行無法以 {tried} 解碼，"
                "請用 --encoding 指定檔案的文字編碼。")
    for other in _GUESSES:
        if source.raw is None or codecs.lookup(other).name == codecs.lookup(tried).name:
            continue
        try:
            text = source.raw.decode(other)
        except UnicodeDecodeError:
            continue
        cells = _header_cells(text)
        if not missing_columns(key for key in map(column_key, cells) if key is not None):
            return (f"文字編碼看來不對：以 {tried} 讀取時認不出標題列，以 {other} 讀取才認得，"
                    f"請用 --encoding {other} 指定。")
    if _GARBLED.search("".join(names)):
        return (f"文字編碼看來不對：以 {tried} 讀取的標題列含有亂碼，"
                "請用 --encoding 指定檔案的文字編碼。")
    return ""


def _header_cells(text: str) -> list[str]:
    text = text.removeprefix("\ufeff").rstrip("\r\n")
    delimiter = "\t" if text.count("\t") > text.count(",") else ","
    return next(csv.reader([text], delimiter=delimiter), [])


def _table_lines(source: Source) -> Iterator[TableRow | BadLine]:
    csv.field_size_limit(FIELD_LIMIT)
    lines = source.lines()
    problems = len(source.problems)
    first = next(lines, "")  # a line read has at least its line end; "" is the end
    while first and not first.strip():
        first = next(lines, "")
    # A would-be header that did not decode.
    undecodable = source.problems[problems][0] if len(source.problems) > problems else None
    if not first:
        if undecodable is not None:
            raise CollectionError(f"文字編碼看來不對：「{shown(source.path)}」的標題列（第 "
                                  f"{undecodable} 行）無法以 {source.encoding} 解碼，"
                                  "請用 --encoding 指定檔案的文字編碼")
        raise CollectionError(f"「{shown(source.path)}」是空的，沒有標題列")
    delimiter = "\t" if first.count("\t") > first.count(",") else ","
    header = next(csv.reader([first], delimiter=delimiter))
    columns = _header_keys(source, header, undecodable)
    line, quotes, undecoded = source.line, source.quotes, source.undecoded
    for row in csv.reader(lines, delimiter=delimiter):
        # Lines that did not decode are taken to lie before the record, not inside it.
        start = line + 1 + source.undecoded - undecoded
        line, before, quotes, undecoded = source.line, quotes, source.quotes, source.undecoded
        if line > start and ((quotes - before) % 2 or len(row) != len(header)):
            # A record goes on over the next line only inside quotes, so the quote that
            # never closed opened on its first line.
            yield BadLine(start, f"第 {start} 行的引號沒有結束，吞掉了其後 {line - start} 行"
                                 f"（到第 {line} 行）")
            continue
        item = _table_row(start, row, header, columns)
        if item is not None:
            yield item


# No column name holds a digit, and nearly every number does: a quick test first.
_DIGIT = re.compile(r"\d")


def _table_row(line: int, row: list[str], header: list[str],
               columns: dict[str, int]) -> TableRow | BadLine | None:
    """The item of one row of a table; None for a blank one."""
    if not any(cell.strip() for cell in row):
        return None
    if len(row) > len(header) and any(cell.strip() for cell in row[len(header):]):
        return BadLine(line, f"欄位比標題列多（{len(row)} 欄，標題列 {len(header)} 欄）")
    cells = {key: row[position] if position < len(row) else "" for key, position in columns.items()}
    if _repeats_header(cells):
        # Two exports joined into one file: the second one's header is no patent.
        return BadLine(line, "是重複的標題列（例如兩份匯出檔接在一起），不當作專利匯入")
    return TableRow(line, cells)


def _repeats_header(cells: dict[str, str]) -> bool:
    """Whether the row is the header again: its title and every number of it name their
    own columns."""
    named = [key for key, cell in cells.items() if cell.strip()
             and (key == "title" or key in NUMBER_KEYS)]
    return "title" in named and all(
        _DIGIT.search(cells[key]) is None and column_key(cells[key]) == key for key in named)


def _workbook_lines(source: Source) -> Iterator[TableRow | BadLine]:
    source.read_all()
    try:
        rows = workbook.rows(source.path, source.sheet)
        for _line, header in rows:
            if any(cell.strip() for cell in header):
                break
        else:
            raise CollectionError(f"「{shown(source.path)}」是空的，沒有標題列")
        columns = _header_keys(source, header)
        for line, row in rows:
            item = _table_row(line, row, header, columns)
            if item is not None:
                yield item
    except workbook.WorkbookError as error:
        raise CollectionError(str(error)) from None

# --- JSON --------------------------------------------------------------------------------------

def _json_lines(source: Source) -> Iterator[JsonLine | JsonValue | BadLine]:
    lines = source.lines()
    for text in lines:
        if not text.strip():
            continue
        stripped = text.strip()
        if _opens_document(stripped):
            # Not a record on its line: the start of one document, as patents.json is.
            yield from _document(source, text, lines)
            return
        yield JsonLine(source.line, text)
        break
    for text in lines:
        if text.strip():
            yield JsonLine(source.line, text)


def _opens_document(text: str) -> bool:
    """Whether the line is the start of a JSON value that goes on in the lines after it."""
    if text[0] not in "[{":
        return False
    try:
        json.loads(text)
    except json.JSONDecodeError as error:
        return error.pos >= len(text)
    except (ValueError, RecursionError):
        return False
    return False


def _document(source: Source, first: str,
              rest: Iterator[str]) -> Iterator[JsonValue | BadLine]:
    """The records of a collection written as one JSON document: an array of records, or an
    object holding that array under "records" (the layout of patents.json)."""
    start, problems = source.line, len(source.problems)
    texts = [first]
    size = len(first)
    for text in rest:
        texts.append(text)
        size += len(text)
        if size > DOCUMENT_BYTES:
            raise CollectionError(f"「{shown(source.path)}」是一份很大的 JSON 文件，無法整份讀入；"
                                  "請改存成 JSON Lines（每行一筆專利的 JSON 物件）")
    if len(source.problems) > problems:
        raise CollectionError(f"「{shown(source.path)}」是一份 JSON 文件，其中第 "
                              f"{source.problems[problems][0]} 行無法以 {source.encoding} "
                              "解碼，無法讀取整份文件")
    text = "".join(texts)
    try:
        yield from _document_records(text, start)
    except (ValueError, RecursionError) as error:
        raise CollectionError(f"「{shown(source.path)}」不是有效的 JSON 文件（{_json_fault(error)}）；"
                              "每筆專利資料須為 JSON 陣列中的一個物件，或每行一筆的 JSON Lines") from None


def _json_fault(error: Exception) -> str:
    if isinstance(error, RecursionError):
        return "巢狀層次太深"
    if isinstance(error, json.JSONDecodeError):
        return f"第 {error.lineno} 行第 {error.colno} 字：{error.msg}"
    return str(error)


_SPACE = re.compile(r"[ \t\r\n]*")


def _document_records(text: str, first_line: int) -> Iterator[JsonValue]:
    decoder = json.JSONDecoder()

    def skip(position: int) -> int:
        found = _SPACE.match(text, position)
        assert found is not None
        return found.end()

    position = skip(0)
    if text.startswith("{", position):
        position = _records_array(decoder, text, skip(position + 1), skip)
    if not text.startswith("[", position):
        raise ValueError("找不到專利資料的陣列")
    line, counted = first_line, 0
    position = skip(position + 1)
    if text.startswith("]", position):
        return
    while True:
        line += text.count("\n", counted, position)
        counted = position
        value, position = decoder.raw_decode(text, position)
        yield JsonValue(line, value)
        position = skip(position)
        if text.startswith(",", position):
            position = skip(position + 1)
        elif text.startswith("]", position):
            return
        else:
            raise json.JSONDecodeError("Expecting ',' delimiter", text, position)


def _records_array(decoder: json.JSONDecoder, text: str, position: int,
                   skip: Any) -> int:
    """Where the array under "records" begins in the object that begins before `position`."""
    while not text.startswith("}", position):
        key, position = decoder.raw_decode(text, position)
        position = skip(position)
        if not text.startswith(":", position):
            raise json.JSONDecodeError("Expecting ':' delimiter", text, position)
        position = skip(position + 1)
        if key == "records" and text.startswith("[", position):
            return position
        _value, position = decoder.raw_decode(text, position)
        position = skip(position)
        if text.startswith(",", position):
            position = skip(position + 1)
    raise ValueError("物件中沒有 \"records\" 陣列")


def open_source(path: Path, handle: IO[bytes], encoding: str | None, sheet: str | None,
                bar: Any, skipped: list[tuple[int, str]],
                remarks: list[tuple[int, str]]) -> tuple[Source, str]:
    """The reading of the file open in `handle`, at its start, in `encoding` or the one
    detected, and the kind of the file; CollectionError for an empty one."""
    sample = handle.read(SAMPLE_BYTES)
    handle.seek(0)
    if not sample.strip():
        raise CollectionError(f"「{shown(path)}」是空的")
    kind = file_kind(path, sample)
    chosen = WORKBOOK if kind == WORKBOOK else encoding or detect_encoding(path, sample)
    return Source(path, handle, chosen, bar, skipped, remarks, sheet), kind


def lines_of(source: Source, kind: str) -> Iterator[Line]:
    """The items of the file's lines, in their order."""
    if kind == WORKBOOK:
        return _workbook_lines(source)
    return _json_lines(source) if kind == JSON_LINES else _table_lines(source)


# An escape that may stand for half of a surrogate pair.
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")


def record_of(item: Line) -> Cleaned:
    """The clean record of one item, with its notes; BadRow when it is unusable."""
    if isinstance(item, BadLine):
        raise BadRow(item.reason)
    if isinstance(item, TableRow):
        return clean_record(item.cells)
    if isinstance(item, JsonLine):
        record = clean_record(_json_object(item.text))
        unsure = _SURROGATE_ESCAPE.search(item.text) is not None
    else:
        if not isinstance(item.value, dict):
            raise BadRow("不是 JSON 物件")
        record = clean_record(item.value)
        unsure = True
    if unsure and not _encodable(record.record):
        raise BadRow("含有不成對的代理字元（例如 \\ud800），不是有效的文字")
    return record


def _encodable(value: Any) -> bool:
    """Whether every text in the value is valid Unicode (no lone surrogate)."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return False
        return True
    if isinstance(value, dict):
        return all(_encodable(key) and _encodable(item) for key, item in value.items())
    if isinstance(value, list):
        return all(_encodable(item) for item in value)
    return True


def _json_object(text: str) -> dict[str, Any]:
    try:
        record = json.loads(text)
    except RecursionError:
        raise BadRow("JSON 的巢狀層次太深") from None
    except ValueError:
        raise BadRow("不是有效的 JSON") from None
    if not isinstance(record, dict):
        raise BadRow("不是 JSON 物件")
    return record
