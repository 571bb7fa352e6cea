"""Whether an index file is still the file that was built: a checksum beside it, and SQLite's word
on a damaged file.

A file whose pages were overwritten can still open and answer, with wrong totals and no error,
so an index is checked before it is used: when it is built, the SHA-256 checksum of its bytes
and of the files of the full-text index folder it names goes into a file beside it
(`<index>.sha256`), and when it is opened again the checksum is made anew and compared. The
file is cut into segments hashed on threads of their own (the hash functions let other threads
run), and the checksum is that of the segments' checksums. At 1,000,000 records (a 1.3 GB
index, in the page cache) that takes 0.21 s, against 1.14 s for SQLite's `PRAGMA quick_check`
(bench/index_check.py), which besides checks only the form of the pages, not a value changed
inside a well-formed one.
"""
from __future__ import annotations

import contextlib
import hashlib
import os
import sqlite3
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import leftovers

SUFFIX = ".sha256"
SEGMENT = 64 << 20
_READ = 4 << 20
# The name says how the checksum was made, so that a change of the way reads as no checksum.
_KIND = "sha256-segments-64M-with-text-index"
# Result codes of a file that SQLite finds damaged or not a database at all.
_DAMAGE = (sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB)


def sum_path(index: Path) -> Path:
    return index.with_suffix(SUFFIX)


def text_folder(index: Path) -> Path | None:
    """The full-text index folder that the records file names (None: none, or the file cannot
    say)."""
    try:
        db = sqlite3.connect(f"{index.resolve().as_uri()}?mode=ro", uri=True)
        try:
            row = db.execute("SELECT value FROM about WHERE key = 'text_index'").fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return None
    return None if row is None else index.parent / str(row[0])


def _files(path: Path, folder: Path | None) -> list[Path]:
    """The records file and the files of its full-text index (not the library's lock and
    bookkeeping files, whose names start with a dot and which a reader may touch)."""
    files = [path]
    if folder is not None and folder.is_dir():
        files += sorted(file for file in folder.iterdir() if not file.name.startswith("."))
    return files


def checksum(path: Path, folder: Path | None = None) -> str:
    """The checksum of the file's bytes and those of the full-text index folder beside it, as
    written beside an index."""
    files = _files(path, folder)
    sizes = [file.stat().st_size for file in files]
    segments = [(file, number) for file, size in zip(files, sizes, strict=True)
                for number in range(max(1, -(-size // SEGMENT)))]
    with ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        parts = list(pool.map(lambda job: _segment(*job), segments))
    whole = hashlib.sha256()
    for position, (file, size) in enumerate(zip(files, sizes, strict=True)):
        # The records file is hashed before it gets its name; the index files keep theirs.
        name = file.name if position else ""
        whole.update(name.encode("utf-8", "surrogatepass") + b"\0")
        whole.update(size.to_bytes(8, "little"))
    for part in parts:
        whole.update(part)
    return f"{_KIND}:{whole.hexdigest()}"


def _segment(path: Path, number: int) -> bytes:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        handle.seek(number * SEGMENT)
        left = SEGMENT
        while left > 0 and (chunk := handle.read(min(left, _READ))):
            digest.update(chunk)
            left -= len(chunk)
    return digest.digest()


def record(built: Path, index: Path, folder: Path | None = None) -> None:
    """Write the checksum of `built`, the file that is about to become `index`, and of its
    full-text index `folder`, beside `index`.  Written before the rename, so that an index is
    never newer than its checksum: a process killed in between leaves an old index with a new
    checksum, which is rebuilt."""
    target = sum_path(index)
    temporary = target.with_name(leftovers.owned_name(f".{target.name}", leftovers.TEMPORARY))
    try:
        temporary.write_text(checksum(built, folder) + "\n", encoding="ascii")
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise


def verify(index: Path) -> bool | None:
    """True if the index has the checksum written when it was built, False if it has
    another, None if there is no checksum to compare with (an index of an earlier version,
    or one whose checksum was lost)."""
    try:
        expected = sum_path(index).read_text(encoding="ascii").strip()
    except (OSError, UnicodeError):
        return None
    if not expected.startswith(f"{_KIND}:"):
        return None
    try:
        return checksum(index, text_folder(index)) == expected
    except OSError:
        return False


def is_damage(error: sqlite3.Error) -> bool:
    """Whether SQLite raised `error` because the file is damaged ("database disk image is
    malformed", "file is not a database"), rather than for the query or the disk."""
    code = getattr(error, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in _DAMAGE
