"""The worker: answers the window's start requests by searching a collection, the demo set or
the user's own.

It runs beside the window, in a thread or in a child process of the host, and talks to it
only through the channel dictionaries.  For each start request taken from "起始數據" it puts
one display item per listed hit (number and title) on the "get_receipt" queue, then the
completion marker; a command that does not parse, or that finds nothing, gets one item saying
so.  A job with hits also writes its report and its CSV list into the working folder, and its
last item before the marker names the report.

Only the newest of the requests waiting at a time is searched: each older one is answered
with the completion marker alone, so a burst of presses costs one job, and every request
still gets exactly one marker, in the order the requests came.

The window closing is announced three ways, and any one of them stops the worker: `None` on
"end", the event "end", `None` on "起始數據".  They are looked at while waiting for a request
and again before every display item, so a window closed in the middle of a job does not wait
for the job.  The busy event "get_receipt" belongs to the window and is left alone.
"""
from __future__ import annotations

import collections
import multiprocessing
import time
from pathlib import Path
from typing import Any

from .jobfiles import Searched, write_job_files
from .protocol import (
    DONE,
    END,
    NOTHING,
    RECEIPT,
    START,
    Request,
    display_lines,
    parse_request,
    query_error_line,
    take,
)
from .search.collection import Collection, DamagedIndex
from .search.importer import load
from .search.syntax import QueryError

# The window takes two items a second; a few waiting are enough to keep it busy, and holding
# the rest back keeps the worker responsive to the close signals while the list scrolls in.
ITEMS_AHEAD = 3
POLL_SECONDS = 0.05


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
               collection: str | None = None) -> None:
    """Serve start requests until the window closes, searching the collection file
    `collection` or, for None, the demo set.  The entry point of the thread or of the child
    process."""
    channels = _Channels(Queue_All_variable, Event_All_variable)
    records: Collection | None = None
    try:
        records = load(None if collection is None else Path(collection))[0]
    except Exception as error:  # every request is then answered with the reason
        problem = f"無法載入專利資料：{error}"
    while (request := channels.next_request()) is not None:
        items = [problem] if records is None else answer(records, request)
        if not channels.send_all([*items, DONE]):
            break
    receipt = Queue_All_variable[RECEIPT]
    if hasattr(receipt, "cancel_join_thread"):
        # In a child process, items that the closed window will never take must not hold up
        # the process's exit while its queue feeder waits for a reader.
        receipt.cancel_join_thread()


def answer(collection: Collection, request: object) -> list[str]:
    """The display items for one start request, hits first; its files are written on the way."""
    try:
        asked = parse_request(request)
        if not isinstance(asked, Request):
            return [asked]
        try:
            found = collection.find(asked.command, asked.bound)
        except QueryError as error:
            return [query_error_line(error)]
        except DamagedIndex as error:
            # The index has been rebuilt meanwhile; nothing from the damaged one is shown.
            return [str(error)]
        lines = display_lines(found)
        if found.hits:
            lines += write_job_files(asked, found, searched=Searched.of(collection))
        return lines
    except Exception as error:  # a fault of this worker must still end the job for the window
        return [f"檢索失敗：{type(error).__name__}: {error}"]
