"""The worker: answers the window's start requests by searching a collection, the demo set or
the user's own.

It runs beside the window, in a thread or in a child process of the host, and talks to it
only through the channel dictionaries.  For each start request taken from "起始數據" it puts
one summary line (the collection searched and its size, how many records matched, how many
are listed) on the "get_receipt" queue, then the listed hits (number and title) in items of up
to 20 lines each, then the completion marker; a command that does not parse gets one item
saying so.  A job with hits also writes its report and its CSV list into the working folder,
and its last item before the marker names the report.

The host's collection file is imported here, once the window is open, with the progress as
lines in the window; requests wait for it.  A request that carries a patent file chosen in the
window searches that file instead, imported on first use the same way and kept open while the
file is unchanged.  A file that cannot be used is told in the window and the job ends with its
marker.  The host's collection may also be the one on an OpenSearch cluster: each job then
asks the cluster afresh (its size, its dates, the search), and a cluster that does not answer
is told in the window as one line naming its address and the reason, after which the job ends
with its marker as any other; the next job asks again.

Only the newest of the requests waiting at a time is searched: each older one is answered
with the completion marker alone, so a burst of presses costs one job, and every request
still gets exactly one marker, in the order the requests came.

The window closing is announced three ways, and any one of them stops the worker: `None` on
"end", the event "end", `None` on "起始數據".  They are looked at while waiting for a request,
before every display item, so a window closed in the middle of a job does not wait for the
job; an import under way is the exception, and runs to its end.  The busy event "get_receipt"
belongs to the window and is left alone.
"""
from __future__ import annotations

import collections
import io
import math
import multiprocessing
import os
import re
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .jobfiles import Searched, write_job_files
from .protocol import (
    DONE,
    END,
    NOTHING,
    RECEIPT,
    START,
    HostCollection,
    Request,
    hit_items,
    parse_request,
    query_error_line,
    summary_line,
    take,
)
from .search.collection import Collection, DamagedIndex
from .search.importer import CollectionError, open_collection
from .search.opensearch.cluster import Access, ClusterCollection, ClusterError
from .search.syntax import QueryError

# The window takes two items a second; a few waiting are enough to keep it busy, and holding
# the rest back keeps the worker responsive to the close signals while the list scrolls in.
ITEMS_AHEAD = 3
POLL_SECONDS = 0.05
# An import's progress: at most one line this often, so the window keeps up with it.
PROGRESS_SECONDS = 1.0


class _Channels:
    """The worker's side of the channels, with the close signals folded into one flag."""

    def __init__(self, queues: dict[str, Any], events: dict[str, Any]):
        self.queues = queues
        self.events = events
        self.requests: collections.deque[Any] = collections.deque()
        self.is_closed = False
        # A host that died without closing the window can send no signal; a worker process
        # must not outlive it.
        self.parent = multiprocessing.parent_process()

    def closed(self) -> bool:
        if not self.is_closed:
            self.is_closed = (self.events[END].is_set() or take(self.queues[END]) is not NOTHING
                              or (self.parent is not None and not self.parent.is_alive()))
        # Requests that arrive during a job are kept in order; a None among them means the
        # window has gone, which must be noticed before the job ends.
        while not self.is_closed and (item := take(self.queues[START])) is not NOTHING:
            if item is None:
                self.is_closed = True
            else:
                self.requests.append(item)
        return self.is_closed

    def next_request(self) -> Any:
        """The newest waiting start request, or None once the window has closed.  Each older
        request waiting with it is answered here with the completion marker alone."""
        while not self.closed():
            if not self.requests:
                time.sleep(POLL_SECONDS)
                continue
            request = self.requests.popleft()
            # send() takes what arrived meanwhile, so a request that came while its
            # predecessor's marker went out supersedes it as well.
            while self.requests:
                if not self.send(DONE):
                    return None
                request = self.requests.popleft()
            return request
        return None

    def send(self, item: object) -> bool:
        """Put one item for the window; False, and nothing put, once it has closed."""
        receipt = self.queues[RECEIPT]
        while not self.closed():
            if _waiting(receipt) < ITEMS_AHEAD:
                receipt.put(item)
                return True
            time.sleep(POLL_SECONDS)
        return False

    def send_all(self, items: list[object]) -> bool:
        """Put the items in order; False as soon as the window has closed."""
        return all(self.send(item) for item in items)


def _waiting(channel: Any) -> int:
    try:
        return int(channel.qsize())
    except NotImplementedError:
        # Process queues cannot count on macOS; there the items simply go out unpaced.
        return 0


def run_worker(Queue_All_variable: dict[str, Any], Event_All_variable: dict[str, Any],
               collection: HostCollection | None = None) -> None:
    """Serve start requests until the window closes, searching the host's collection file
    `collection`, the collection on the cluster it names, or, for None, the demo set.  The
    entry point of the thread or of the child process."""
    channels = _Channels(Queue_All_variable, Event_All_variable)
    searching = Searching(channels)
    try:
        if searching.open_host(collection):
            while (request := channels.next_request()) is not None:
                if not channels.send_all([*answer(searching, request), DONE]):
                    break
    finally:
        searching.close()
    receipt = Queue_All_variable[RECEIPT]
    if hasattr(receipt, "cancel_join_thread"):
        # In a child process, items that the closed window will never take must not hold up
        # the process's exit while its queue feeder waits for a reader.
        receipt.cancel_join_thread()


@dataclass(frozen=True)
class Opened:
    """A collection open for the jobs, with what their summary line and report say of it."""
    collection: Collection | ClusterCollection
    searched: Searched

    @classmethod
    def of(cls, collection: Collection | ClusterCollection) -> Opened:
        return cls(collection, Searched.of(collection))


class _WindowClosed(Exception):
    """The window closed while its collection was being opened."""


class _ProgressLines(io.TextIOBase):
    """Where an import's progress bar writes: its refreshes become lines in the window, at
    most one every PROGRESS_SECONDS, the first once the import has taken that long (a quick
    one, or a file refused at once, is told by its outcome alone).

    Once the window has closed, the lines stop but the import goes on to its end: the bar
    writes while it holds tqdm's lock for the whole process, and an exception raised here
    would leave that lock held for every later bar."""

    def __init__(self, channels: _Channels, source: Path):
        self.channels, self.source = channels, source
        self.next_at = time.monotonic() + PROGRESS_SECONDS
        self.started = False

    def write(self, text: str) -> int:
        # tqdm redraws its line with a carriage return; the bar's blocks say nothing in a box
        # of text that the numbers beside it do not.
        line = re.sub(r"\|[^|]*\|", " ", text.replace("\r", "")).strip()
        if line and time.monotonic() >= self.next_at:
            self.next_at = time.monotonic() + PROGRESS_SECONDS
            items: list[object] = [line] if self.started else [
                f"正在匯入專利資料：{self.source}", line]
            self.started = True
            if not self.channels.send_all(items):
                self.next_at = math.inf
        return len(text)

    def writable(self) -> bool:
        return True


class Searching:
    """What the jobs search: the host's collection, and the patent file last chosen in the
    window, kept open while that file keeps its size and modification time."""

    def __init__(self, channels: _Channels):
        self.channels = channels
        self.host: Opened | ClusterCollection | str | None = None
        self.chosen: tuple[str, tuple[int, int], Opened] | None = None

    def open_host(self, chosen: HostCollection | None) -> bool:
        """Open the host's collection, importing it first if need be; False once the window
        has closed.  A collection that cannot be opened is told in the window now, and
        every request is answered with the same line."""
        try:
            if chosen is None:
                self.host = Opened.of(Collection.demo())
            elif isinstance(chosen, Access):
                # Nothing is asked of the cluster yet: each job asks it for itself.
                self.host = ClusterCollection(chosen)
            else:
                self.host = self._open(Path(chosen.path), chosen.encoding, chosen.sheet)
        except _WindowClosed:
            return False
        except ClusterError as error:
            self.host = str(error)
            return self.channels.send(self.host)
        except Exception as error:  # the window is told, whatever kept the collection away
            self.host = f"無法載入專利資料：{error}"
            return self.channels.send(self.host)
        return True

    def for_request(self, request: Request) -> Opened | str:
        """The collection that `request` searches, or the line saying why it cannot."""
        if request.patent_file is None:
            assert self.host is not None
            if isinstance(self.host, ClusterCollection):
                # Asked again for each job: the collection there may have been imported anew.
                try:
                    return Opened.of(self.host)
                except ClusterError as error:
                    return str(error)
            return self.host
        path = request.patent_file
        try:
            status = os.stat(path)
            key = (status.st_size, status.st_mtime_ns)
        except OSError:
            key = (-1, -1)  # the import says why the file cannot be read
        if self.chosen is not None and self.chosen[:2] == (path, key):
            return self.chosen[2]
        self._drop_chosen()
        try:
            opened = self._open(Path(path))
        except CollectionError as error:
            return f"無法使用所選的專利檔案：{error}"
        self.chosen = (path, key, opened)
        return opened

    def _open(self, path: Path, encoding: str | None = None, sheet: str | None = None) -> Opened:
        collection, report = open_collection(path, encoding, _ProgressLines(self.channels, path),
                                             sheet)
        if not report.reused and not self.channels.send(report.summary()):
            collection.close()
            raise _WindowClosed
        return Opened.of(collection)

    def _drop_chosen(self) -> None:
        if self.chosen is not None:
            self.chosen[2].collection.close()
            self.chosen = None

    def close(self) -> None:
        self._drop_chosen()
        if isinstance(self.host, Opened):
            self.host.collection.close()
        elif isinstance(self.host, ClusterCollection):
            self.host.close()


def answer(searching: Searching, request: object) -> list[str]:
    """The display items for one start request, the summary line first; its files are written
    on the way.  An import it needs sends its progress meanwhile."""
    try:
        asked = parse_request(request)
        if not isinstance(asked, Request):
            return [asked]
        try:
            opened = searching.for_request(asked)
        except _WindowClosed:
            return []
        if isinstance(opened, str):
            return [opened]
        try:
            found = opened.collection.find(asked.command, asked.bound)
        except QueryError as error:
            return [query_error_line(error)]
        except (DamagedIndex, ClusterError) as error:
            # A damaged index has been rebuilt meanwhile, and nothing from it is shown; a
            # cluster that failed to answer is named with the reason.
            return [str(error)]
        lines = [summary_line(opened.searched.name, opened.searched.records, found, asked),
                 *hit_items(found)]
        if found.hits:
            lines += write_job_files(asked, found, searched=opened.searched)
        return lines
    except Exception as error:  # a fault of this worker must still end the job for the window
        return [f"檢索失敗：{type(error).__name__}: {error}"]
