"""The full-text index of an import, filled in a process of its own while the records are still
being staged.

The staging processes of `importer` write each batch's documents into their staging databases;
this process is told of each batch as soon as the importing process has settled it, in the
order of the lines and with the lines left out of it (numbers seen before), and reads its
documents from that database while the staging process goes on writing the next ones (the
staging databases are in WAL mode, so a reader sees every batch committed before it was told).
Filled beside the staging rather than after it, the index costs the import little more than
its last merges; in a process of its own, the one thread that hands the documents to the index
library shares an interpreter with neither the reading of the file nor the pool's pipes.

`finish` waits for the index, committed and merged; a process that fails gives back what it
raised, and one that dies raises `pool.LostWorker` here.  The process ends without a commit
when its pipe is closed (the importing process ended, or was killed), leaving only files in the
staging folder, which go with it.
"""
from __future__ import annotations

import contextlib
import multiprocessing
import pickle
import sqlite3
from collections.abc import Iterable, Iterator
from multiprocessing.connection import Connection, wait
from pathlib import Path
from types import TracebackType

from . import collection as store
from . import ctrl_c, ranked
from .pool import LostWorker

# A batch: the staging database, its first and last line, and the lines left out of it.
Batch = tuple[str, int, int, tuple[int, ...]]


def documents(db: sqlite3.Connection, first: int = 0, last: int = 2 ** 63 - 1,
              left_out: Iterable[int] = ()) -> Iterator[tuple[int, str]]:
    """The documents (line, JSON of `ranked.document`) that a staging database holds for the
    lines first to last (all of them by default), but those left out."""
    skipped = set(left_out)
    rows = db.execute("SELECT line, document FROM documents WHERE line BETWEEN ? AND ?",
                      (first, last))
    with contextlib.closing(rows):
        yield from ((line, document) for line, document in rows if line not in skipped)


def _batches(channel: Connection) -> Iterator[tuple[int, str]]:
    """The documents of the batches the pipe tells of, until it says that there are no more."""
    parts: dict[str, sqlite3.Connection] = {}
    try:
        while (batch := channel.recv()) is not None:
            part, first, last, left_out = batch
            if part not in parts:
                parts[part] = sqlite3.connect(part)
            yield from documents(parts[part], first, last, left_out)
    finally:
        for db in parts.values():
            db.close()


def _fill(folder: str, channel: Connection) -> None:
    """The loop of the process: the index in `folder`, filled from the batches of the pipe;
    None back once it is committed and merged, or what filling it raised."""
    # Ctrl+C reaches the whole process group: the importing process answers it.
    ctrl_c.ignored_from_now()
    outcome: BaseException | None = None
    try:
        store.build_index(ranked.create(folder), _batches(channel))
    except EOFError:
        # The importing process has gone: no one to tell.
        return
    except BaseException as error:  # a panic of the index library too: raised on the other side
        outcome = error
    try:
        pickle.dumps(outcome)
    except Exception:  # an exception that cannot cross, as one line that can
        outcome = RuntimeError(f"{type(outcome).__name__}: {outcome}")
    with contextlib.suppress(OSError):
        channel.send(outcome)


class TextFeed:
    """The process that fills the full-text index in `folder`; closed (killed if still at
    work) when the `with` block ends."""

    def __init__(self, folder: Path):
        context = multiprocessing.get_context("spawn")
        self._channel, theirs = context.Pipe()
        self._process = context.Process(target=_fill, args=(str(folder), theirs), daemon=True,
                                        name="full-text index")
        with ctrl_c.held_back():
            self._process.start()
        # Only the process keeps its end, so that its death closes the pipe.
        theirs.close()

    def add(self, part: str, first: int, last: int, left_out: Iterable[int] = ()) -> None:
        """The documents of the lines first to last of the staging database `part`, but those
        left out; raises what the process raised, or `LostWorker` if it has died."""
        if self._channel.poll():
            # Nothing comes back before the end but a failure.
            self._failed()
        batch: Batch = (part, first, last, tuple(left_out))
        try:
            self._channel.send(batch)
        except OSError:
            self._failed()

    def finish(self) -> None:
        """Wait for the index to be committed and its merges done; raise what filling it
        raised, or `LostWorker` if the process died."""
        try:
            self._channel.send(None)
        except OSError:
            self._failed()
        wait([self._channel, self._process.sentinel])
        self._failed(ended=True)

    def _failed(self, ended: bool = False) -> None:
        """Raise what the process gave back (nothing at its end, when it succeeded), or
        `LostWorker` if it gave nothing."""
        try:
            outcome = self._channel.recv()
        except (EOFError, OSError):
            raise LostWorker from None
        if outcome is not None:
            raise outcome
        if not ended:
            raise LostWorker

    def close(self) -> None:
        if self._process.is_alive():
            self._process.kill()
        self._process.join()
        self._channel.close()

    def __enter__(self) -> TextFeed:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
