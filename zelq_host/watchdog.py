"""The watchdog: starts the worker, replaces it while the window is open, and stops it at the
close.

A worker that ends without having seen a close signal (a process killed or crashed, a thread
that died of an uncaught exception) is replaced by a new one, and the window is told so with one
display item.  Every request that the dead worker had been handed and not answered gets its
completion marker, or, if that worker never took it, goes to the new worker and is answered
there, so that the window never waits for a marker that cannot come.  A worker that dies three
times within a minute is not replaced again; from then on the watchdog itself answers each
request with a display item saying so and the marker.

A worker thread shares the window's own thread channels, which a dying thread cannot break.
A worker process gets process channels of its own, and the window keeps thread channels: two
relay threads of this process carry the requests and the close signals over to the worker and
its items back.  A worker process killed in the middle of a process channel can leave it broken
for good (a lock held, an item half written into the pipe, an event that waits for a dead
sleeper), and only a relay thread can then be caught in it; it is abandoned with the dead
worker and its channels, and the next worker gets fresh ones.  The relays also count the
requests handed over and the markers that came back, so the host knows what a dead worker owed.
"""
from __future__ import annotations

import collections
import multiprocessing.context
import signal
import sys
import threading
import time
import traceback
from collections.abc import Callable, Sequence
from typing import Any

from .protocol import (
    DONE,
    END,
    NOTHING,
    RECEIPT,
    START,
    Channels,
    HostCollection,
    make_channels,
    take,
)
from .search import ctrl_c
from .worker import ITEMS_AHEAD, run_worker

WATCH_SECONDS = 0.1
# A worker that keeps dying would otherwise be restarted for ever, each time losing a job.
DEATHS_ALLOWED = 3
DEATH_SPAN_SECONDS = 60.0
# How often the relays look at a channel that had nothing for them.
RELAY_SECONDS = 0.02
# How long the items a dead worker had sent may take to come through; a relay still reading
# after that is caught in a half-written item and is left behind.
DRAIN_SECONDS = 2.0

Worker = Callable[[Channels, Channels, "HostCollection | None"], None]

RESTARTED = "檢索程式意外停止，已重新啟動"
GAVE_UP = "檢索程式在一分鐘內停止了三次，不再重新啟動；請關閉視窗後重新開啟本程式"
NO_WORKER = "檢索程式已停止，無法執行這次檢索；請關閉視窗後重新開啟本程式"


def complain(reason: str) -> None:
    """Tell the person at the console what went wrong with the window or the worker."""
    print(f"zelq_host：{reason}", file=sys.stderr, flush=True)


def serve(worker: Worker, queues: Channels, events: Channels,
          collection: HostCollection | None) -> None:
    """The worker process's entry point.  The host alone answers Ctrl+C, by closing the
    window, which stops the worker."""
    ctrl_c.ignored_from_now()
    worker(queues, events, collection)


class _WorkerThread(threading.Thread):
    """A worker thread that remembers the exception it died of."""

    def __init__(self, worker: Worker, queues: Channels, events: Channels,
                 collection: HostCollection | None):
        super().__init__(name="zelq-worker", daemon=False)
        self.worker, self.channels = worker, (queues, events, collection)
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            self.worker(*self.channels)
        except BaseException as error:
            self.error = error
            traceback.print_exc()


class _Counted:
    """A worker thread's view of a queue: the queue itself, counting the requests taken from
    it and the markers put on it, so that the host knows how many requests a dead worker left
    without their marker."""

    def __init__(self, channel: Any, counts: collections.Counter[str]):
        self.channel, self.counts = channel, counts

    def get_nowait(self) -> Any:
        item = self.channel.get_nowait()
        if item is not None:
            self.counts["taken"] += 1
        return item

    def put(self, item: object) -> None:
        self.channel.put(item)
        if item == DONE:
            self.counts["answered"] += 1

    def qsize(self) -> int:
        return int(self.channel.qsize())


def _is_marker(item: object) -> bool:
    return isinstance(item, str) and item == DONE


class _Link:
    """One worker process, its process channels and the two relay threads between them and
    the window's thread channels."""

    def __init__(self, watchdog: Watchdog):
        self.watchdog = watchdog
        context = watchdog.context
        assert context is not None
        self.queues, self.events = make_channels("process", context)
        if watchdog.window_closed:
            # A worker started after the window has gone must stop at once.
            self.events[END].set()
        self.stopping = False        # the request relay stops; set under the watchdog's lock
        self.draining = False        # the item relay takes what is left, without pacing
        self.abandoned = False       # the item relay may put nothing more for the window
        self.end_forwarded = False
        self.process = context.Process(
            target=serve, name="zelq-worker", daemon=False,
            args=(watchdog.worker_main, self.queues, self.events, watchdog.collection))
        with ctrl_c.held_back():
            self.process.start()
        self.requests = threading.Thread(target=self._carry_requests, daemon=True,
                                         name="zelq-relay-requests")
        self.items = threading.Thread(target=self._carry_items, daemon=True,
                                      name="zelq-relay-items")
        self.requests.start()
        self.items.start()

    # --- to the worker ---------------------------------------------------------------------

    def _carry_requests(self) -> None:
        window = self.watchdog.queues
        while True:
            # Outside the lock: a set() of an event that a dead worker broke never returns.
            self._carry_close_signals()
            with self.watchdog.lock:
                if self.stopping:
                    return
                request = take(window[START])
                if request is None:
                    self.watchdog.window_closed = True
                    self.queues[START].put(None)
                elif request is not NOTHING:
                    self.watchdog.owed.append(request)
                    self.queues[START].put(request)
            if request is NOTHING:
                time.sleep(RELAY_SECONDS)

    def _carry_close_signals(self) -> None:
        if take(self.watchdog.queues[END]) is not NOTHING:
            self.watchdog.window_closed = True
            self.queues[END].put(None)
        if not self.end_forwarded and self.watchdog.events[END].is_set():
            self.watchdog.window_closed = True
            self.end_forwarded = True
            self.events[END].set()

    def stop_requests(self) -> None:
        with self.watchdog.lock:
            self.stopping = True
        # It holds the lock while it works, so it has ended or is about to.
        self.requests.join(DRAIN_SECONDS)

    # --- from the worker -------------------------------------------------------------------

    def _carry_items(self) -> None:
        window = self.watchdog.queues[RECEIPT]
        while not self.abandoned:
            # The window takes two items a second; only a few are handed on ahead of it, so
            # the worker still paces itself by the items waiting on its own queue.
            if not self.draining and window.qsize() >= ITEMS_AHEAD:
                time.sleep(RELAY_SECONDS)
                continue
            try:
                item = take(self.queues[RECEIPT], RELAY_SECONDS)
            except (EOFError, OSError):   # the rest of an item the dead worker left half sent
                return
            if item is NOTHING:
                if self.draining:
                    return
                continue
            with self.watchdog.lock:
                if self.abandoned:
                    return
                window.put(item)
                if _is_marker(item) and self.watchdog.owed:
                    self.watchdog.owed.popleft()

    def drain_items(self) -> None:
        """Once the worker is dead: let its last complete items through to the window, and
        leave the relay behind if it is caught in an item the worker did not finish."""
        self.draining = True
        receipt = self.queues[RECEIPT]
        # With this process's own copy of the pipe's writing end closed, nothing can write
        # into it any more, and a read of the unfinished item ends instead of waiting.
        writer = getattr(receipt, "_writer", None)
        if writer is not None:
            writer.close()
        self.items.join(DRAIN_SECONDS)
        with self.watchdog.lock:
            self.abandoned = True

    def untaken(self, owed: int) -> int:
        """How many of the last `owed` requests handed over the dead worker never took."""
        try:
            return min(owed, int(self.queues[START].qsize()))
        except NotImplementedError:   # macOS cannot count: each one then gets its marker
            return 0

    # --- the close -------------------------------------------------------------------------

    def stop(self) -> None:
        self.stop_requests()
        with self.watchdog.lock:
            self.abandoned = True
        self.items.join(DRAIN_SECONDS)

    def close_queues(self) -> None:
        # What the window put last (its close signals, perhaps requests) has no reader any
        # more.  Taking it out here keeps the pipes from filling, so that this process's queue
        # feeder threads can flush and end now instead of being left behind.
        for key in (START, END):
            try:
                while take(self.queues[key]) is not NOTHING:
                    pass
            except Exception:  # a pipe left in the middle of an item by the dead worker
                self.queues[key].cancel_join_thread()
        for key, channel in self.queues.items():
            if key == RECEIPT and self.items.is_alive():
                # Its relay still reads from the pipe; closing it under the relay could hand
                # the relay another file that reuses the number.
                continue
            channel.close()
            channel.join_thread()


class Watchdog:
    """Starts the worker, replaces it while the window is open, and stops it at the close."""

    def __init__(self, queues: Channels, events: Channels,
                 context: multiprocessing.context.SpawnContext | None,
                 collection: HostCollection | None, worker: Worker = run_worker):
        self.queues, self.events = queues, events
        self.context, self.collection = context, collection
        self.worker_main = worker
        self.closing = threading.Event()
        self.deaths: collections.deque[float] = collections.deque()
        self.gave_up = False
        # For a worker process: the requests it was handed without their marker back yet,
        # oldest first, and whether the window has sent a close signal; both under the lock.
        self.lock = threading.Lock()
        self.owed: collections.deque[Any] = collections.deque()
        self.window_closed = False
        self.links: list[_Link] = []
        self.counts: collections.Counter[str] = collections.Counter()
        self.worker = self._start_worker()
        self.thread = threading.Thread(target=self._watch, name="zelq-watchdog", daemon=True)
        self.thread.start()

    # --- the worker ------------------------------------------------------------------------

    def _start_worker(self) -> Any:
        if self.context is None:
            self.counts = collections.Counter()
            queues = {key: _Counted(channel, self.counts)
                      for key, channel in self.queues.items()}
            worker = _WorkerThread(self.worker_main, queues, self.events, self.collection)
            worker.start()
            return worker
        self.links.append(_Link(self))
        return self.links[-1].process

    @staticmethod
    def _failure(worker: Any) -> str | None:
        """Why an ended worker ended, or None when it ended by itself (it saw a close
        signal)."""
        if isinstance(worker, _WorkerThread):
            if worker.error is None:
                return None
            return f"{type(worker.error).__name__}: {worker.error}"
        code = worker.exitcode
        if code == 0:
            return None
        if code > 0:
            return f"結束碼 {code}"
        try:
            return f"被訊號 {signal.Signals(-code).name} 結束"
        except ValueError:
            return f"被訊號 {-code} 結束"

    # --- watching --------------------------------------------------------------------------

    def _watch(self) -> None:
        while not self.closing.wait(WATCH_SECONDS):
            if self.gave_up:
                self._answer_without_worker()
            elif not self.worker.is_alive():
                reason = self._failure(self.worker)
                # A worker that ended by itself saw the window's close signal; the window is
                # going, and the close is this host's business, not the watchdog's.
                if reason is None:
                    return
                self._replace_worker(reason)

    def _replace_worker(self, reason: str) -> None:
        self.worker.join()
        now = time.monotonic()
        self.deaths.append(now)
        while now - self.deaths[0] > DEATH_SPAN_SECONDS:
            self.deaths.popleft()
        self.gave_up = len(self.deaths) >= DEATHS_ALLOWED
        notice = GAVE_UP if self.gave_up else RESTARTED
        complain(f"檢索程式意外停止（{reason}）"
                  + ("，一分鐘內已第三次，不再重新啟動" if self.gave_up else "，已重新啟動"))
        if self.context is None:
            # The dead thread's items are still on the queue, in order, before these.
            owed = self.counts["taken"] - self.counts["answered"]
            self._tell([notice] + [DONE] * owed)
            if not self.gave_up:
                self.worker = self._start_worker()
            return
        self._settle_process(notice)

    def _settle_process(self, notice: str) -> None:
        """After a worker process died: its last items, the notice, the markers it owed, and
        the requests it never took handed to the next worker (or answered, if none comes)."""
        dead = self.links[-1]
        dead.stop_requests()
        dead.drain_items()
        with self.lock:
            unanswered = list(self.owed)
            self.owed.clear()
        untaken = dead.untaken(len(unanswered))
        taken = len(unanswered) - untaken
        # The requests the dead worker took, and was working on or keeping for later, end
        # here: a request that killed one worker is not given to the next.
        self._tell([notice] + [DONE] * taken)
        again = unanswered[taken:]
        if self.gave_up:
            for _ in again:
                self._tell([NO_WORKER, DONE])
            return
        with self.lock:
            self.worker = self._start_worker()
            fresh = self.links[-1]
            for request in again:
                self.owed.append(request)
                fresh.queues[START].put(request)

    def _tell(self, items: Sequence[object]) -> None:
        for item in items:
            self.queues[RECEIPT].put(item)

    def _answer_without_worker(self) -> None:
        request = take(self.queues[START])
        # None is the window's close signal, which the host's own close takes care of.
        if request is not NOTHING and request is not None:
            self._tell([NO_WORKER, DONE])

    # --- the close -------------------------------------------------------------------------

    def finish(self, join_seconds: float) -> bool:
        """Stop watching and wait for the worker; whether all of it ended cleanly."""
        self.closing.set()
        self.thread.join()
        try:
            if self.gave_up:
                complain("檢索程式因一分鐘內停止三次而未再重新啟動")
                return False
            return self._wait_for_worker(join_seconds)
        finally:
            for link in self.links:
                link.stop()

    def _wait_for_worker(self, join_seconds: float) -> bool:
        worker = self.worker
        worker.join(join_seconds)
        if not worker.is_alive():
            reason = self._failure(worker)
            if reason is not None:
                complain(f"檢索程式異常結束（{reason}）")
            return reason is None
        complain(f"視窗關閉後 {join_seconds:g} 秒內檢索程式未停止，正在強制結束")
        if self.links:
            _set_within(self.links[-1].events[END], join_seconds)
        else:
            self.events[END].set()
        worker.join(join_seconds)
        if isinstance(worker, threading.Thread):
            if worker.is_alive():
                complain("檢索程式的執行緒無法強制結束")
            return False
        if worker.is_alive():
            worker.terminate()
            worker.join(join_seconds)
        if worker.is_alive():
            worker.kill()
            worker.join()
        return False

    def close_queues(self) -> None:
        for link in self.links:
            link.close_queues()


def _set_within(event: Any, seconds: float) -> None:
    """Set a process event, giving up after `seconds`: a process killed while it waited on
    the event leaves every later set() waiting for it for ever."""
    setter = threading.Thread(target=event.set, name="zelq-set-end", daemon=True)
    setter.start()
    setter.join(seconds)
