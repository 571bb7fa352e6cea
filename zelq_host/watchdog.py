"""The watchdog: starts the worker, replaces it while the window is open, and stops it at the
close.

A worker that ends without having seen a close signal (a process killed or crashed, a thread
that died of an uncaught exception) is replaced by a new one, and the window is told so with one
display item, followed by the completion marker when the window was still waiting for one.  A
worker that dies three times within a minute is not replaced again; from then on the watchdog
itself answers each request with a display item saying so and the marker, so that no press
waits for ever.

A worker process killed while it used a process queue or event can leave it broken (a lock
held for ever, a message half read), so after the death of a process every channel that the
worker used is replaced by a fresh one in the dictionaries (the window looks each channel up
by key at every use); requests still waiting on the old "起始數據" queue are moved over.  The
busy event is the window's own and is kept.  A thread cannot break a thread queue, so a
worker thread's channels are kept as they are.
"""
from __future__ import annotations

import collections
import multiprocessing.context
import signal
import sys
import threading
import time
import traceback
from collections.abc import Sequence
from typing import Any

from .protocol import DONE, END, NOTHING, RECEIPT, START, Channels, make_channels, take
from .worker import run_worker

WATCH_SECONDS = 0.1
# A worker that keeps dying would otherwise be restarted for ever, each time losing a job.
DEATHS_ALLOWED = 3
DEATH_SPAN_SECONDS = 60.0
# How long a request that the window put just before its queue was replaced may take to
# reach the old queue's pipe.
LATE_REQUEST_SECONDS = 0.2

RESTARTED = "檢索程式意外停止，已重新啟動"
GAVE_UP = "檢索程式在一分鐘內停止了三次，不再重新啟動；請關閉視窗後重新開啟本程式"
NO_WORKER = "檢索程式已停止，無法執行這次檢索；請關閉視窗後重新開啟本程式"
NOT_MOVED = "有等待中的檢索請求無法交給新的檢索程式，請再按一次「輸出檢索列表」"


def complain(reason: str) -> None:
    """Tell the person at the console what went wrong with the window or the worker."""
    print(f"zelq_host：{reason}", file=sys.stderr, flush=True)


class _WorkerThread(threading.Thread):
    """A worker thread that remembers the exception it died of."""

    def __init__(self, queues: Channels, events: Channels, collection: str | None,
                 encoding: str | None = None):
        super().__init__(name="zelq-worker", daemon=False)
        self.channels = (queues, events, collection, encoding)
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            run_worker(*self.channels)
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


class Watchdog:
    """Starts the worker, replaces it while the window is open, and stops it at the close."""

    def __init__(self, queues: Channels, events: Channels,
                 context: multiprocessing.context.SpawnContext | None,
                 collection: str | None, encoding: str | None = None):
        self.queues, self.events = queues, events
        self.context, self.collection = context, collection
        self.encoding = encoding
        self.closing = threading.Event()
        self.deaths: collections.deque[float] = collections.deque()
        self.gave_up = False
        self.replaced = False
        self.retired: list[Any] = []   # process queues taken out of the dictionaries
        self.counts: collections.Counter[str] = collections.Counter()
        self.worker = self._start_worker()
        self.thread = threading.Thread(target=self._watch, name="zelq-watchdog", daemon=True)
        self.thread.start()

    # --- the worker ------------------------------------------------------------------------

    def _start_worker(self) -> Any:
        worker: Any
        if self.context is None:
            self.counts = collections.Counter()
            queues = {key: _Counted(channel, self.counts)
                      for key, channel in self.queues.items()}
            worker = _WorkerThread(queues, self.events, self.collection, self.encoding)
        else:
            worker = self.context.Process(target=run_worker, name="zelq-worker", daemon=False,
                                          args=(self.queues, self.events, self.collection,
                                                self.encoding))
        worker.start()
        return worker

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
        else:
            self._replace_process_channels(notice)
        if not self.gave_up:
            self.worker = self._start_worker()

    def _tell(self, items: Sequence[object]) -> None:
        for item in items:
            self.queues[RECEIPT].put(item)

    def _replace_process_channels(self, notice: str) -> None:
        context = self.context
        assert context is not None
        fresh, fresh_events = make_channels("process", context)
        moved, stuck = self._move_requests(fresh[START])
        old = [self.queues[RECEIPT], self.queues[END]]
        # The notice is on the new queue before the window can see it: the window may have
        # found the old queue not empty and be about to take an item from whichever queue it
        # finds next.
        fresh[RECEIPT].put(notice)
        if stuck:
            fresh[RECEIPT].put(NOT_MOVED)
        self.queues[RECEIPT], self.queues[END] = fresh[RECEIPT], fresh[END]
        self.events[END] = fresh_events[END]
        self.retired += old
        self.replaced = True
        # The busy flag is read only now that the window takes no more from the old queue,
        # whose items, a marker among them perhaps, are given up with the dead worker.  A
        # request moved over will be answered by the next worker; otherwise a window still
        # waiting gets its marker here.
        if not moved and self.events[RECEIPT].is_set():
            fresh[RECEIPT].put(DONE)

    def _move_requests(self, fresh: Any) -> tuple[bool, bool]:
        """Move the requests waiting on the old "起始數據" queue to `fresh` and put `fresh` in
        its place; whether any moved, and whether any could not be read."""
        old = self.queues[START]
        moved, stuck = 0, False
        try:
            moved += _drain(old, fresh, 0.0)
            self.queues[START] = fresh
            # A request put just before the swap may still be on its way through this
            # process's feeder thread.
            moved += _drain(old, fresh, LATE_REQUEST_SECONDS)
            stuck = not old.empty()
        except Exception:  # a message that the dead worker had begun to read
            stuck = True
        self.queues[START] = fresh
        self.retired.append(old)
        return moved > 0, stuck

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
        if self.gave_up:
            complain("檢索程式因一分鐘內停止三次而未再重新啟動")
            return False
        if self.replaced:
            # The window may have sent its close signals to channels replaced meanwhile.
            self.events[END].set()
        return self._wait_for_worker(join_seconds)

    def _wait_for_worker(self, join_seconds: float) -> bool:
        worker = self.worker
        worker.join(join_seconds)
        if not worker.is_alive():
            reason = self._failure(worker)
            if reason is not None:
                complain(f"檢索程式異常結束（{reason}）")
            return reason is None
        complain(f"視窗關閉後 {join_seconds:g} 秒內檢索程式未停止，正在強制結束")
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
        if self.context is None:
            return
        # The worker has ended, so what the window put last (its close signals, perhaps
        # requests) has no reader.  Taking it out here keeps the pipes from filling, so that
        # this process's queue feeder threads can flush and end now instead of being left
        # behind.
        for key in (START, END):
            _drain(self.queues[key], None, 0.0)
        for channel in [*self.queues.values(), *self.retired]:
            channel.close()
            channel.join_thread()


def _drain(source: Any, target: Any, wait: float) -> int:
    """Move every item of `source` to `target` (or drop them, with None); how many moved."""
    count = 0
    while (item := take(source, wait)) is not NOTHING:
        if target is not None:
            target.put(item)
        count += 1
    return count
