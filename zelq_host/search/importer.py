"""Import of a user's own patent collection into a persistent index.

The collection is a CSV or TSV file with a header row, or a JSON Lines file with the record keys
of patents.json.  Its index is an SQLite file (see `collection`) in the folder `專利索引` of the
working folder, named after the collection file's full path, with the import log beside it.

An index is reused while its collection file is unchanged: the same size and modification time,
or, when only the time differs, the same SHA-256 of the content.  Otherwise the file is imported
again.  The new index is built in a temporary file beside the old one and renamed over it only
when complete, so an interrupted or failed import leaves no half-built index behind.

A row that cannot be used (no number or title, a date that is not a date, a number seen
before, a malformed line) is skipped and counted; the log lists every one with its line number.
A file that is empty, unreadable or has no recognisable header raises `CollectionError`.
"""
from __future__ import annotations

import codecs
import collections
import csv
import datetime
import hashlib
import json
import multiprocessing
import os
import re
import sqlite3
import sys
import tempfile
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

from tqdm import tqdm  # type: ignore[import-untyped]

from . import collection as store
from . import query, system_errors
from .query import fold
from .workfolder import working_folder

INDEX_FOLDER = "專利索引"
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
SHOWN_NAMES = {"number": "公告號", "title": "名稱", "abstract": "摘要", "applicant": "申請人",
               "inventors": "發明人", "ipc": "IPC", "filing_date": "申請日",
               "publication_date": "公告日"}
# Names and codes in one cell: "陳測試; 林示範", "H01M 10/42；H01M 50/20".
_LIST_SEPARATOR = re.compile(r"[;；|\n]")
_DATE = re.compile(r"(\d{4})[-/.]?(\d{1,2})[-/.]?(\d{1,2})")
BATCH = 5000
# Files smaller than this are checked and cut in this process, without the pool.
POOL_BYTES = 4 * 1024 * 1024
SAMPLE_BYTES = 1 << 20
SHOWN_PROBLEMS = 5


class CollectionError(Exception):
    """A collection file that cannot be imported at all; the text is for the user."""


@dataclass
class Report:
    """What an import did: how many records it took, and each skipped line with the reason."""
    source: Path
    index: Path
    log: Path
    imported: int = 0
    skipped: list[tuple[int, str]] = field(default_factory=list)
    reused: bool = False

    def summary(self) -> str:
        if self.reused:
            return f"沿用既有的索引：{self.source}（{self.imported} 筆）"
        lines = [f"匯入完成：{self.source}，匯入 {self.imported} 筆，略過 {len(self.skipped)} 筆"]
        for line, reason in self.skipped[:SHOWN_PROBLEMS]:
            lines.append(f"  第 {line} 行：{reason}")
        if len(self.skipped) > SHOWN_PROBLEMS:
            lines.append(f"  …其餘 {len(self.skipped) - SHOWN_PROBLEMS} 筆見匯入記錄")
        if self.skipped:
            lines.append(f"匯入記錄：{self.log}")
        return "\n".join(lines)


def index_folder() -> Path:
    return Path(working_folder()) / INDEX_FOLDER


def index_path(source: Path) -> Path:
    key = hashlib.sha256(str(source.resolve()).encode("utf-8", "surrogatepass")).hexdigest()
    return index_folder() / f"{key[:20]}.sqlite3"


def open_collection(source: Path, encoding: str | None = None,
                    progress: bool = True) -> tuple[store.Collection, Report]:
    """The collection of the file, imported first unless its index is up to date."""
    report = ensure_index(source, encoding, progress)
    return store.Collection.open_index(report.index), report


def ensure_index(source: Path, encoding: str | None = None, progress: bool = True) -> Report:
    """Import the file unless its index is up to date; the report says which happened."""
    source = Path(source)
    if encoding is not None:
        check_encoding(encoding)
    try:
        status = source.stat()
        if not source.is_file():
            raise CollectionError(f"「{source}」不是檔案")
        # Opened once here, so that a file that cannot be read is told apart from one that
        # cannot be imported.
        with open(source, "rb"):
            pass
    except OSError as error:
        raise CollectionError(f"無法讀取檔案「{source}」：{system_errors.reason(error)}") from None
    target = index_path(source)
    report = Report(source, target, target.with_suffix(".log"))
    known = _stored_about(target)
    if known is not None and _unchanged(source, status, known, encoding):
        report.reused = True
        report.imported = int(known["records"])
        return report
    try:
        _build(source, status, encoding, report, progress)
    except (OSError, sqlite3.Error) as error:
        raise CollectionError(f"無法建立「{source}」的索引：{system_errors.reason(error)}"
                              f"（索引資料夾：{target.parent}）") from None
    return report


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


def _stored_about(target: Path) -> dict[str, Any] | None:
    if not target.is_file():
        return None
    try:
        db = sqlite3.connect(f"{target.resolve().as_uri()}?mode=ro", uri=True)
        try:
            about = dict(db.execute("SELECT key, value FROM about"))
        finally:
            db.close()
    except sqlite3.Error:
        return None
    return about if about.get("schema") == store.SCHEMA_VERSION else None


def _unchanged(source: Path, status: os.stat_result, known: dict[str, Any],
               encoding: str | None) -> bool:
    if encoding is not None and codecs.lookup(encoding).name != known.get("encoding"):
        return False
    if known.get("size") != status.st_size:
        return False
    if known.get("mtime_ns") == status.st_mtime_ns:
        return True
    # Copied or touched: the same content keeps its index.
    return bool(known.get("sha256") == _digest(source))


def _digest(source: Path) -> str:
    digest = hashlib.sha256()
    with open(source, "rb") as handle:
        while chunk := handle.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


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
class _Source:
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
    wanted = "；".join(f"{SHOWN_NAMES[key]}（{'、'.join(COLUMN_NAMES[key])}）" for key in missing)
    return f"「{path}」缺少必要的欄位：{wanted}"


def _table_records(source: _Source) -> Iterator[tuple[int, dict[str, Any] | str]]:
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
            yield line, f"欄位比標題列多（{len(row)} 欄，標題列 {len(header)} 欄）"
            continue
        yield line, {key: row[position] if position < len(row) else ""
                     for key, position in columns.items()}


def _is_json_lines(path: Path, sample: bytes) -> bool:
    if path.suffix.lower() in (".jsonl", ".ndjson", ".json"):
        return True
    if path.suffix.lower() in (".csv", ".tsv", ".tab", ".txt"):
        return False
    return sample.lstrip(codecs.BOM_UTF8 + b" \t\r\n").startswith(b"{")


# --- checking a record -------------------------------------------------------------------------

class _BadRow(Exception):
    pass


def _text(record: dict[str, Any], key: str) -> str:
    value = record.get(key, "")
    if value is None:
        return ""
    if not isinstance(value, str):
        raise _BadRow(f"{SHOWN_NAMES[key]}不是文字")
    return " ".join(value.split())


def _names(record: dict[str, Any], key: str) -> list[str]:
    value = record.get(key, "")
    if isinstance(value, list):
        if not all(isinstance(item, str) for item in value):
            raise _BadRow(f"{SHOWN_NAMES[key]}不是文字")
        items = value
    elif isinstance(value, str) or value is None:
        items = _LIST_SEPARATOR.split(value or "")
    else:
        raise _BadRow(f"{SHOWN_NAMES[key]}不是文字")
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
        raise _BadRow(f"{SHOWN_NAMES[key]}「{text}」不是日期") from None


def clean_record(record: dict[str, Any]) -> dict[str, Any]:
    """The record with the keys and value forms of patents.json; _BadRow when it is unusable."""
    number, title = _text(record, "number"), _text(record, "title")
    if not number:
        raise _BadRow("沒有公告號")
    if not title:
        raise _BadRow("沒有名稱")
    return {"number": number, "title": title, "abstract": _text(record, "abstract"),
            "applicant": _text(record, "applicant"), "inventors": _names(record, "inventors"),
            "ipc": _names(record, "ipc"), "filing_date": _date(record, "filing_date"),
            "publication_date": _date(record, "publication_date")}


# --- building ----------------------------------------------------------------------------------
#
# Reading, checking, folding and cutting into tokens take most of the time and run in a pool of
# processes, each writing its rows into a staging database of its own.  This process reads the
# file, decides on duplicates in the order of the lines, and at the end copies the rows into the
# index in the order of their row ids (newest publication first, then by number), which the
# ranking relies on.

_STAGED = ("line INTEGER PRIMARY KEY, " + ", ".join(
    f"{column} TEXT NOT NULL" for column in (*store.COLUMNS, *store.FTS_SOURCE)))
_stage_db: sqlite3.Connection | None = None


def _open_stage(folder: str) -> sqlite3.Connection:
    db = sqlite3.connect(os.path.join(folder, f"stage-{os.getpid()}.sqlite3"))
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    db.execute(f"CREATE TABLE IF NOT EXISTS staged ({_STAGED})")
    return db


def _stage_start(folder: str) -> None:
    global _stage_db
    _stage_db = _open_stage(folder)


def _stage(batch: list[tuple[int, str, Any]]) -> list[tuple[int, str | None, str | None]]:
    """One batch in a process of the pool, into that process's staging database."""
    assert _stage_db is not None
    return _stage_into(_stage_db, batch)


def _stage_into(db: sqlite3.Connection,
                batch: list[tuple[int, str, Any]]) -> list[tuple[int, str | None, str | None]]:
    """Check and stage one batch: per line its folded number, or the reason it is unusable."""
    outcome: list[tuple[int, str | None, str | None]] = []
    rows = []
    for line, kind, value in batch:
        try:
            if kind == "bad":
                raise _BadRow(value)
            if kind == "json":
                value = _json_object(value)
            cleaned = clean_record(value)
        except _BadRow as bad:
            outcome.append((line, None, str(bad)))
            continue
        row, tokens = store.record_rows(line, cleaned)
        rows.append((*row, *tokens[1:]))
        outcome.append((line, row[len(store.Patent._fields) + 1], None))
    width = len(store.COLUMNS) + len(store.FTS_SOURCE) + 1
    db.executemany(f"INSERT INTO staged VALUES ({', '.join('?' * width)})", rows)
    db.commit()
    return outcome


def _json_object(text: str) -> dict[str, Any]:
    try:
        record = json.loads(text)
    except ValueError:
        raise _BadRow("不是有效的 JSON") from None
    if not isinstance(record, dict):
        raise _BadRow("不是 JSON 物件")
    return record


def _workers() -> int:
    return max(1, min(6, (os.cpu_count() or 2) - 1))


def _build(path: Path, status: os.stat_result, encoding: str | None, report: Report,
           progress: bool) -> None:
    folder = report.index.parent
    folder.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    descriptor, temporary = tempfile.mkstemp(prefix=report.index.stem + ".", suffix=".part",
                                             dir=folder)
    os.close(descriptor)
    try:
        with tempfile.TemporaryDirectory(prefix="stage.", dir=folder) as staging, \
                open(path, "rb") as handle, \
                tqdm(total=status.st_size, unit="B", unit_scale=True, desc="匯入",
                     disable=None if progress else True, file=sys.stderr, mininterval=0.5) as bar:
            sample = handle.read(SAMPLE_BYTES)
            handle.seek(0)
            if not sample.strip():
                raise CollectionError(f"「{path}」是空的")
            chosen = encoding or detect_encoding(path, sample)
            source = _Source(path, handle, chosen, bar, report.skipped)
            items = (_json_items(source) if _is_json_lines(path, sample)
                     else _table_items(source))
            duplicates = _stage_all(items, staging, report, bar, status.st_size)
            if report.imported == 0:
                raise CollectionError(f"「{path}」沒有可匯入的專利資料"
                                      f"（略過 {len(report.skipped)} 筆）")
            bar.set_postfix_str(f"{report.imported} 筆，建立索引中", refresh=True)
            db = sqlite3.connect(temporary)
            try:
                _index(db, staging, duplicates)
                db.executemany("INSERT INTO about VALUES (?, ?)", [
                    ("source", str(path.resolve())), ("size", status.st_size),
                    ("mtime_ns", status.st_mtime_ns), ("sha256", source.digest.hexdigest()),
                    ("encoding", codecs.lookup(chosen).name), ("records", report.imported),
                    ("skipped", len(report.skipped))])
                db.commit()
            finally:
                db.close()
        _write_log(report, chosen, time.monotonic() - started)
        os.replace(temporary, report.index)
    except BaseException:
        os.unlink(temporary)
        raise


def _json_items(source: _Source) -> Iterator[tuple[int, str, Any]]:
    for text in source.lines():
        if text.strip():
            yield source.line, "json", text


def _table_items(source: _Source) -> Iterator[tuple[int, str, Any]]:
    for line, record in _table_records(source):
        yield (line, "bad", record) if isinstance(record, str) else (line, "row", record)


def _stage_all(items: Iterator[tuple[int, str, Any]], staging: str, report: Report,
               bar: tqdm[Any], size: int) -> list[int]:
    """Stage every usable line; the lines of numbers seen before, which are left out."""
    seen: dict[str, int] = {}
    duplicates: list[int] = []

    def settle(result: list[tuple[int, str | None, str | None]]) -> None:
        for line, number, reason in result:
            if number is None:
                report.skipped.append((line, reason or ""))
            elif number in seen:
                duplicates.append(line)
                report.skipped.append((line, f"公告號重複（第 {seen[number]} 行已有）"))
            else:
                seen[number] = line
                report.imported += 1
        bar.set_postfix_str(f"{report.imported} 筆", refresh=False)

    if size < POOL_BYTES:
        # Starting the pool's interpreters costs more than a small file's whole import.
        db = _open_stage(staging)
        try:
            for batch in _batches(items):
                settle(_stage_into(db, batch))
        finally:
            db.close()
        return duplicates
    context = multiprocessing.get_context("spawn")
    workers = _workers()
    with context.Pool(workers, initializer=_stage_start, initargs=(staging,)) as pool:
        pending: collections.deque[Any] = collections.deque()
        for batch in _batches(items):
            pending.append(pool.apply_async(_stage, (batch,)))
            # Read ahead only a few batches, so that memory stays flat for any file size.
            while len(pending) > 2 * workers:
                settle(pending.popleft().get())
        while pending:
            settle(pending.popleft().get())
        pool.close()
        pool.join()
    return duplicates


def _batches(items: Iterator[tuple[int, str, Any]]) -> Iterator[list[tuple[int, str, Any]]]:
    batch: list[tuple[int, str, Any]] = []
    for item in items:
        batch.append(item)
        if len(batch) >= BATCH:
            yield batch
            batch = []
    if batch:
        yield batch


def _index(db: sqlite3.Connection, staging: str, duplicates: list[int]) -> None:
    # A file that is renamed into place only when complete needs no journal.
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA cache_size = -262144")
    db.execute("PRAGMA temp_store = MEMORY")
    store.create(db)
    parts = sorted(Path(staging).glob("stage-*.sqlite3"))
    for number, part in enumerate(parts):
        db.execute("ATTACH DATABASE ? AS ?", (str(part), f"s{number}"))
    db.execute("CREATE TEMP TABLE duplicate (line INTEGER PRIMARY KEY)")
    db.executemany("INSERT INTO duplicate VALUES (?)", ((line,) for line in duplicates))
    every = " UNION ALL ".join(
        f"SELECT {number} AS part, line, publication_date, number FROM s{number}.staged"
        for number in range(len(parts)))
    db.execute(f"CREATE TEMP TABLE placed AS SELECT part, line FROM ({every}) "
               "WHERE line NOT IN (SELECT line FROM duplicate) "
               "ORDER BY publication_date DESC, number")
    columns = ", ".join(f"s.{column}" for column in store.COLUMNS)
    tokens = ", ".join(f"s.{column}" for column in store.FTS_SOURCE)
    for number in range(len(parts)):
        picked = (f"FROM temp.placed o JOIN s{number}.staged s ON s.line = o.line "
                  f"WHERE o.part = {number} ORDER BY o.rowid")
        db.execute(f"INSERT INTO patents SELECT o.rowid, {columns} {picked}")
        db.execute(f"INSERT INTO patents_fts (rowid, {', '.join(query.FTS_COLUMNS)}) "
                   f"SELECT o.rowid, {tokens} {picked}")
    db.commit()
    for number in range(len(parts)):
        db.execute("DETACH DATABASE ?", (f"s{number}",))
    store.finish(db)


def _write_log(report: Report, encoding: str, seconds: float) -> None:
    report.skipped.sort()
    with open(report.log, "w", encoding="utf-8") as log:
        log.write(f"source: {report.source.resolve()}\n")
        log.write(f"encoding: {encoding}\n")
        log.write(f"imported: {report.imported}\nskipped: {len(report.skipped)}\n")
        log.write(f"seconds: {seconds:.1f}\n")
        for line, reason in report.skipped:
            log.write(f"line {line}: {reason}\n")
