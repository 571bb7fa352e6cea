"""Import of a user's own patent collection into a persistent index.

The collection is a CSV or TSV file with a header row, or a JSON Lines file with the record keys
of patents.json.  Its index is an SQLite file of the records (see `collection`) in the folder
`專利索引` of the working folder, named after the collection file's full path, with the import log
beside it, and the full-text index folder that the file names (`<name>.<pid>.<tag>.tantivy`).

An index is reused while its collection file is unchanged: the same size and modification time,
or, when only the time differs, the same SHA-256 of the content.  Otherwise the file is imported
again.  The new index is built in a temporary file beside the old one (its full-text index in
the staging folder) and renamed over it only when complete: first the new full-text folder
under a name of its own, then the records file that names it, then the previous folder is
removed.  An interrupted or failed import leaves no half-built index behind, and the previous
one whole.  A process
killed on the way cannot remove its staging folder and partial file; they carry its process id,
and the next import or start removes them (see `leftovers`).  The checksum that `integrity`
writes beside a new index is checked before the index is reused; a damaged index is built
again, with one line saying so, and so is one that a search finds damaged.

A row that cannot be used (no number or title, a number seen before, a malformed line) is
skipped and counted; the log lists every one with its line number.  A field that cannot be read
(a date that is not a date) costs only that field: the record is imported without it, counted
as kept with a problem, and the log names the line, the field and the text.
A file that is empty, unreadable or has no recognisable header raises `CollectionError`.

`reading` reads the lines and cleans the records; this module stages them (in the processes of
`pool` for a large file, the full-text index filled beside them by `text_feed`) and builds the
index.
"""
from __future__ import annotations

import codecs
import contextlib
import hashlib
import os
import shutil
import sqlite3
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Protocol

from tqdm import tqdm  # type: ignore[import-untyped]

from . import collection as store
from . import integrity, leftovers, pool, ranked, sql, system_errors
from .collection import Collection
from .fields import BadRow
from .file_names import shown
from .reading import (
    WORKBOOK,
    CollectionError,
    Line,
    check_encoding,
    lines_of,
    open_source,
    record_of,
)
from .records import record_rows
from .text_feed import TextFeed, documents
from .workfolder import working_folder

__all__ = ["CollectionError", "Report", "check_encoding", "ensure_index", "index_folder",
           "index_path", "load", "open_collection"]

INDEX_FOLDER = "專利索引"
# Lines to a batch of the pool: small enough that the pool's processes, each holding a batch
# and what it makes of it, stay well within memory, and that the last batches end together.
BATCH = 2000


def _pool_bytes(default: int = 4 * 1024 * 1024) -> int:
    # ZELQ_POOL_BYTES lets the tests bring small files into the pool.
    try:
        return max(0, int(os.environ.get("ZELQ_POOL_BYTES", default)))
    except ValueError:
        return default


# Files smaller than this are checked and cut in this process, without the pool.
POOL_BYTES = _pool_bytes()
SHOWN_PROBLEMS = 5


class ProgressStream(Protocol):
    """Where a progress bar can write its refreshes."""
    def write(self, text: str, /) -> int: ...
    def flush(self) -> None: ...


# True: the progress bar on standard error when that is a terminal; False: none; a stream:
# the bar's refreshes go there, whatever it is (the window's worker turns them into lines).
Progress = bool | ProgressStream


@dataclass
class Report:
    """What an import did: how many records it took, each skipped line with the reason, and each
    field left out of an imported record (`notes`, by line; a line may have several)."""
    source: Path
    index: Path
    log: Path
    imported: int = 0
    skipped: list[tuple[int, str]] = field(default_factory=list)
    # Records imported without a field that could not be read, each with the reason.
    notes: list[tuple[int, str]] = field(default_factory=list)
    reused: bool = False
    # Lines imported whole with something the user should know about them, with what it is.
    remarks: list[tuple[int, str]] = field(default_factory=list)

    @property
    def kept_with_problems(self) -> int:
        """How many imported records lack a field that could not be read."""
        return len({line for line, _ in self.notes})

    def summary(self) -> str:
        if self.reused:
            return f"沿用既有的索引：{shown(self.source)}（{self.imported} 筆）"
        kept = self.kept_with_problems
        with_problems = f"（其中 {kept} 筆有欄位未能讀取）" if kept else ""
        lines = [f"匯入完成：{shown(self.source)}，匯入 {self.imported} 筆{with_problems}，"
                 f"略過 {len(self.skipped)} 筆"]
        for line, reason in self.skipped[:SHOWN_PROBLEMS]:
            lines.append(f"  第 {line} 行：{reason}")
        if len(self.skipped) > SHOWN_PROBLEMS:
            lines.append(f"  …其餘 {len(self.skipped) - SHOWN_PROBLEMS} 筆見匯入記錄")
        for line, reason in self.notes[:SHOWN_PROBLEMS]:
            lines.append(f"  第 {line} 行（已匯入）：{reason}")
        if len(self.notes) > SHOWN_PROBLEMS:
            lines.append(f"  …其餘 {len(self.notes) - SHOWN_PROBLEMS} 項見匯入記錄")
        if self.skipped or self.notes:
            lines.append(f"匯入記錄：{self.log}")
        return "\n".join(lines)


def index_folder() -> Path:
    return Path(working_folder()) / INDEX_FOLDER


def index_path(source: Path) -> Path:
    key = hashlib.sha256(str(source.resolve()).encode("utf-8", "surrogatepass")).hexdigest()
    return index_folder() / f"{key[:20]}.sqlite3"


def load(path: Path | None, encoding: str | None = None, progress: Progress = True,
         sheet: str | None = None) -> tuple[Collection, Report | None]:
    """The user's collection at `path` (imported first if need be), or the demo collection."""
    if path is None:
        # A start without a collection of its own still clears what killed imports and jobs
        # left behind.
        sweep_leftovers()
        return Collection.demo(), None
    return open_collection(path, encoding, progress, sheet)


def sweep_leftovers() -> None:
    """Remove the staging folders, partial indexes and job temporaries of processes that
    have ended."""
    leftovers.sweep(index_folder(), (leftovers.PARTIAL, leftovers.STAGING, leftovers.TEMPORARY))
    leftovers.sweep(Path(working_folder()), (leftovers.TEMPORARY,))
    _sweep_text_indexes(index_folder())


TEXT_INDEX = ".tantivy"


def _sweep_text_indexes(folder: Path) -> None:
    """Remove the full-text index folders that no index file names: those of an index built
    again since, which its import could not remove, and one whose import ended before its
    records file was in place.  A folder of an import still running is left alone."""
    try:
        found = [path for path in folder.iterdir() if path.name.endswith(TEXT_INDEX)]
    except OSError:
        return
    for path in found:
        owner = leftovers.owner_of(path.name, (TEXT_INDEX,))
        if owner is None or leftovers.is_running(owner):
            continue
        named = integrity.text_folder(folder / f"{path.name.split('.')[0]}.sqlite3")
        if named is None or named.name != path.name:
            shutil.rmtree(path, ignore_errors=True)


def open_collection(source: Path, encoding: str | None = None, progress: Progress = True,
                    sheet: str | None = None) -> tuple[Collection, Report]:
    """The collection of the file, imported first unless its index is up to date."""
    report = ensure_index(source, encoding, progress, sheet)

    def mend() -> str:
        try:
            again = ensure_index(source, encoding, progress, sheet, rebuild=True)
        except CollectionError as error:
            return f"索引檔已損壞，無法重新建立：{error}"
        return (f"索引檔已損壞，已從「{shown(again.source)}」重新建立（{again.imported} 筆），"
                f"請再檢索一次")

    return Collection.open_index(report.index, mend), report


def ensure_index(source: Path, encoding: str | None = None, progress: Progress = True,
                 sheet: str | None = None, *, rebuild: bool = False) -> Report:
    """Import the file unless its index is up to date and sound (or `rebuild` asks for a new
    one anyway); the report says which happened.  The encoding and the sheet of a workbook,
    when not given, are those the index was made with."""
    source = Path(source)
    if encoding is not None:
        check_encoding(encoding)
    sweep_leftovers()
    try:
        status = source.stat()
        if not source.is_file():
            raise CollectionError(f"「{shown(source)}」不是檔案")
        # Opened once here, so that a file that cannot be read is told apart from one that
        # cannot be imported.
        with open(source, "rb"):
            pass
    except OSError as error:
        raise CollectionError(f"無法讀取檔案「{shown(source)}」：{system_errors.reason(error)}") from None
    target = index_path(source)
    report = Report(source, target, target.with_suffix(".log"))
    if not rebuild and _reusable(source, status, encoding, sheet, report):
        return report
    try:
        _build(source, status, encoding, report, progress, sheet)
    except (OSError, sqlite3.Error) as error:
        raise CollectionError(f"無法建立「{shown(source)}」的索引：{system_errors.reason(error)}"
                              f"（索引資料夾：{target.parent}）") from None
    return report


def _reusable(source: Path, status: os.stat_result, encoding: str | None, sheet: str | None,
              report: Report) -> bool:
    """Whether the index is up to date and sound, the report then filled in; a damaged one
    is told in one line, to be built again."""
    try:
        known = _stored_about(report.index)
        if known is None or not _unchanged(source, status, known, encoding, sheet):
            return False
        sound = integrity.verify(report.index)
        if sound is None:
            # No checksum to compare with: an index of an earlier version, built again
            # without a word.
            return False
        if not sound:
            raise _Damaged
    except _Damaged:
        print(f"索引檔已損壞，重新建立「{shown(source)}」的索引：{report.index}", file=sys.stderr)
        return False
    report.reused = True
    report.imported = int(known["records"])
    return True


class _Damaged(Exception):
    """The index file is there but damaged."""


def _stored_about(target: Path) -> dict[str, Any] | None:
    if not target.is_file():
        return None
    try:
        db = sqlite3.connect(f"{target.resolve().as_uri()}?mode=ro", uri=True)
        try:
            about = dict(db.execute("SELECT key, value FROM about"))
        finally:
            db.close()
    except sqlite3.Error as error:
        if integrity.is_damage(error):
            raise _Damaged from None
        return None
    return about if about.get("schema") == sql.SCHEMA_VERSION else None


def _unchanged(source: Path, status: os.stat_result, known: dict[str, Any],
               encoding: str | None, sheet: str | None) -> bool:
    if encoding is not None and codecs.lookup(encoding).name != known.get("encoding"):
        return False
    if sheet is not None and sheet != known.get("sheet"):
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


# --- staging and building ----------------------------------------------------------------------
#
# Reading, checking, folding and cutting into tokens take most of the time and run in a pool of
# processes, each writing its rows and documents into a staging database of its own.  This
# process reads the file and decides on duplicates in the order of the lines; each batch, once
# settled, goes on to the process that fills the full-text index (`text_feed`), and at the end
# the rows are copied into the records file.  A record's line is its row id, known as soon as
# the line is read; the tie order (newest publication first, then by number), which the ranking
# relies on, is kept as ranks in the records file (see `collection.finish`).

_STAGED = ("line INTEGER PRIMARY KEY, " + ", ".join(
    f"{column} TEXT NOT NULL" for column in sql.COLUMNS))


def _open_stage(folder: str) -> sqlite3.Connection:
    db = sqlite3.connect(_stage_path(folder))
    # WAL, so that the process that fills the full-text index reads the batches committed
    # while this one writes the next.
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = OFF")
    db.execute(f"CREATE TABLE IF NOT EXISTS staged ({_STAGED})")
    # The documents of the full-text index in a table of their own: each side of the build
    # reads only what it needs, without stepping through the other's part of every row.
    db.execute("CREATE TABLE IF NOT EXISTS documents (line INTEGER PRIMARY KEY, "
               "document TEXT NOT NULL)")
    return db


def _stage_path(folder: str) -> str:
    return os.path.join(folder, f"stage-{os.getpid()}.sqlite3")


def _stage_start(folder: str) -> Callable[[list[Line]], StagedBatch]:
    """The staging of one batch in a process of the pool, into that process's staging
    database."""
    db = _open_stage(folder)
    part = _stage_path(folder)
    return lambda batch: (part, _stage_into(db, batch))


@dataclass(frozen=True)
class Staged:
    """A line whose record went into the staging database, with its folded number and the
    notes on the fields left out of it."""
    line: int
    number: str
    notes: tuple[str, ...] = ()


@dataclass(frozen=True)
class Skipped:
    """A line left out, with the reason."""
    line: int
    reason: str


# A batch as its staging process gives it back: the staging database, what became of each line.
StagedBatch = tuple[str, list[Staged | Skipped]]


def _stage_into(db: sqlite3.Connection, batch: list[Line]) -> list[Staged | Skipped]:
    """Check and stage one batch: per line its folded number, or the reason it is unusable."""
    outcome: list[Staged | Skipped] = []
    rows = []
    documents = []
    for item in batch:
        try:
            cleaned = record_of(item)
        except BadRow as bad:
            outcome.append(Skipped(item.line, str(bad)))
            continue
        staged = record_rows(item.line, cleaned.record)
        rows.append(staged.patent)
        documents.append((item.line, ranked.document(staged)))
        outcome.append(Staged(item.line, staged.number, tuple(cleaned.notes)))
    width = len(sql.COLUMNS) + 1
    db.executemany(f"INSERT INTO staged VALUES ({', '.join('?' * width)})", rows)
    db.executemany("INSERT INTO documents VALUES (?, ?)", documents)
    db.commit()
    return outcome


def _workers() -> int:
    # One core is left to this process, which reads the file and hands the batches out.
    return max(1, (os.cpu_count() or 2) - 1)


def _build(path: Path, status: os.stat_result, encoding: str | None, report: Report,
           progress: Progress, sheet: str | None) -> None:
    folder = report.index.parent
    folder.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    bar_stream, disable = ((sys.stderr, None if progress else True) if isinstance(progress, bool)
                           else (progress, False))
    # Both names carry this process's id, so that what a killed import leaves is removed by
    # the next one.
    descriptor, temporary = tempfile.mkstemp(
        prefix=f"{report.index.stem}.{os.getpid()}.", suffix=leftovers.PARTIAL, dir=folder)
    os.close(descriptor)
    text_name = leftovers.owned_name(report.index.stem, TEXT_INDEX)
    # Starting the pool's interpreters costs more than a small file's whole import.
    pooled = status.st_size >= POOL_BYTES
    try:
        with tempfile.TemporaryDirectory(prefix=f"stage.{os.getpid()}.",
                                         suffix=leftovers.STAGING, dir=folder) as staging, \
                open(path, "rb") as handle, \
                tqdm(total=status.st_size, unit="B", unit_scale=True, desc="匯入",
                     disable=disable, file=bar_stream, mininterval=0.5) as bar:
            source, kind = open_source(path, handle, encoding, sheet, bar, report.skipped,
                                       report.remarks)
            chosen = source.encoding
            items = lines_of(source, kind)
            text = Path(staging) / "text"
            text.mkdir()
            # Closed, and so ended, before the staging folder it writes into is removed.
            with _lost_process(report), \
                    (TextFeed(text) if pooled else contextlib.nullcontext()) as feed:
                duplicates = _stage_all(items, staging, report, bar, feed)
                if report.imported == 0:
                    raise CollectionError(f"「{shown(path)}」沒有可匯入的專利資料"
                                          f"（略過 {len(report.skipped)} 筆）{_reasons(report)}")
                bar.set_postfix_str(f"{report.imported} 筆，建立索引中", refresh=True)
                db = sqlite3.connect(temporary)
                try:
                    parts = sorted(Path(staging).glob("stage-*.sqlite3"))
                    _copy_records(db, parts, duplicates)
                    if feed is None:
                        _fill_text_index(text, parts, duplicates)
                    else:
                        feed.finish()
                    db.executemany("INSERT INTO about VALUES (?, ?)", [
                        ("text_index", text_name),
                        ("source", shown(path.resolve())), ("size", status.st_size),
                        ("mtime_ns", status.st_mtime_ns), ("sha256", source.digest.hexdigest()),
                        ("encoding", _encoding_name(chosen)), ("sheet", sheet or ""),
                        ("records", report.imported),
                        ("skipped", len(report.skipped))])
                    db.commit()
                finally:
                    db.close()
            # Into place before the records file that names it: a process killed in between
            # leaves the previous index whole, and a folder that nothing names, swept later.
            os.rename(text, folder / text_name)
        _write_log(report, chosen, time.monotonic() - started)
        integrity.record(Path(temporary), report.index, folder / text_name)
        previous = integrity.text_folder(report.index) if report.index.exists() else None
        os.replace(temporary, report.index)
    except BaseException:
        os.unlink(temporary)
        shutil.rmtree(folder / text_name, ignore_errors=True)
        raise
    if previous is not None and previous.name != text_name:
        # A reader that has it open keeps its files (on Windows the removal waits for the
        # next sweep).
        with contextlib.suppress(OSError):
            shutil.rmtree(previous)


@contextlib.contextmanager
def _lost_process(report: Report) -> Iterator[None]:
    """A process of the import that died (the out-of-memory killer's choice, most often) as
    the one line that says so.  A staging process may have written part of its batch into its
    staging database, so the import ends rather than redoing the batch."""
    try:
        yield
    except pool.LostWorker:
        raise CollectionError(f"無法匯入「{report.source}」：處理資料的子程序意外結束"
                              f"（可能是記憶體不足），請關閉其他程式後再試") from None


def _reasons(report: Report) -> str:
    """The first reasons of the skipped lines, on one line, for a file of which nothing came
    in: no log is written then, so the message must say why."""
    report.skipped.sort()
    shown_lines = [f"第 {line} 行：{reason}" for line, reason in report.skipped[:SHOWN_PROBLEMS]]
    if len(report.skipped) > SHOWN_PROBLEMS:
        shown_lines.append(f"…其餘 {len(report.skipped) - SHOWN_PROBLEMS} 筆")
    return "：" + "；".join(shown_lines) if shown_lines else ""


def _encoding_name(chosen: str) -> str:
    return chosen if chosen == WORKBOOK else codecs.lookup(chosen).name


def _stage_all(items: Iterator[Line], staging: str, report: Report, bar: tqdm[Any],
               feed: TextFeed | None) -> list[int]:
    """Stage every usable line, in the pool when there is a `feed` to give each batch to
    (else in this process); the lines of numbers seen before, which are left out."""
    seen: dict[str, int] = {}
    duplicates: list[int] = []

    def settle(outcomes: list[Staged | Skipped]) -> list[int]:
        """The batch's outcomes into the report; the lines of the batch left out as
        duplicates."""
        left_out = []
        for outcome in outcomes:
            if isinstance(outcome, Skipped):
                report.skipped.append((outcome.line, outcome.reason))
            elif outcome.number in seen:
                left_out.append(outcome.line)
                report.skipped.append(
                    (outcome.line, f"公告號重複（第 {seen[outcome.number]} 行已有）"))
            else:
                seen[outcome.number] = outcome.line
                report.imported += 1
                report.notes += ((outcome.line, note) for note in outcome.notes)
        bar.set_postfix_str(f"{report.imported} 筆", refresh=False)
        duplicates.extend(left_out)
        return left_out

    if feed is None:
        db = _open_stage(staging)
        try:
            for batch in _batches(items):
                settle(_stage_into(db, batch))
        finally:
            db.close()
        return duplicates
    # The pool reads only a few batches ahead, so that memory stays flat for any file size.
    for part, outcomes in pool.ordered_map(_stage_start, staging, _batches(items), _workers()):
        left_out = settle(outcomes)
        if any(isinstance(outcome, Staged) for outcome in outcomes):
            feed.add(part, outcomes[0].line, outcomes[-1].line, left_out)
    return duplicates


def _batches(items: Iterator[Line]) -> Iterator[list[Line]]:
    batch: list[Line] = []
    for item in items:
        batch.append(item)
        if len(batch) >= BATCH:
            yield batch
            batch = []
    if batch:
        yield batch


def _copy_records(db: sqlite3.Connection, parts: list[Path], duplicates: list[int]) -> None:
    """The records of the staging databases into `db`, each under its line as its row id, but
    the duplicates; then the date index and the ranks of the tie order."""
    # A file that is renamed into place only when complete needs no journal.
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA cache_size = -262144")
    db.execute("PRAGMA temp_store = MEMORY")
    store.create(db)
    db.execute("CREATE TEMP TABLE duplicate (line INTEGER PRIMARY KEY)")
    db.executemany("INSERT INTO duplicate VALUES (?)", ((line,) for line in duplicates))
    columns = ", ".join(sql.COLUMNS)
    # Each staging database holds runs of whole batches, in the order of the lines: the rows
    # go in a run at a time.
    for _ in _attached(db, parts):
        db.execute(f"INSERT INTO patents SELECT line, {columns} FROM s.staged "
                   "WHERE line NOT IN (SELECT line FROM duplicate)")
    store.finish(db)


def _fill_text_index(text: Path, parts: list[Path], duplicates: list[int]) -> None:
    """The full-text index of a file staged in this process, from its staging database."""
    def every_document() -> Iterator[tuple[int, str]]:
        for part in parts:
            with contextlib.closing(sqlite3.connect(part)) as db:
                yield from documents(db, left_out=duplicates)

    store.build_index(ranked.create(str(text)), every_document())


def _attached(db: sqlite3.Connection, parts: list[Path]) -> Iterator[None]:
    """Each staging database in turn, attached to the connection as `s` while the loop is at
    it (SQLite attaches only a few databases at once, and there is one for each process of
    the pool); what the loop wrote is committed before the next one.  A loop that fails
    leaves its database attached until the connection is closed, as it is then."""
    for part in parts:
        db.execute("ATTACH DATABASE ? AS s", (str(part),))
        yield
        db.commit()
        db.execute("DETACH DATABASE s")


def _write_log(report: Report, encoding: str, seconds: float) -> None:
    report.skipped.sort()
    report.notes.sort(key=lambda note: note[0])
    with open(report.log, "w", encoding="utf-8") as log:
        log.write(f"source: {shown(report.source.resolve())}\n")
        log.write(f"encoding: {encoding}\n")
        log.write(f"imported: {report.imported}\nskipped: {len(report.skipped)}\n")
        log.write(f"kept with a problem: {report.kept_with_problems}\n")
        log.write(f"seconds: {seconds:.1f}\n")
        for line, reason in report.skipped:
            log.write(f"line {line}: {reason}\n")
        for line, reason in report.notes:
            log.write(f"line {line} (kept): {reason}\n")
        for line, remark in sorted(report.remarks):
            log.write(f"line {line} (imported): {remark}\n")
