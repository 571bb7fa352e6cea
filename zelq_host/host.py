"""The host program: owns the worker and the channels, and runs the window on the main thread.

`run_host` builds the two channel dictionaries, starts the demo worker in a thread or in a
child process, hands the dictionaries to the window function, and once the window has closed
waits for the worker to end, so that nothing of the program outlives it.  The window function
is a parameter, so tests can drive the worker protocol without a window.

The window always gets thread channels; a worker process gets process channels of its own,
between which `watchdog.Watchdog` relays, so that nothing a dying worker leaves broken can
reach the window.  While the window is open the watchdog looks after the worker: one that dies
is replaced, and the window is told so.

Ctrl+C and SIGTERM close the window as its close box does, so the worker is stopped and every
channel released as after a close; the program then ends with one line and the status of the
signal (130, 143).  The command line (`cli`) is the program's entry point and calls `run_host`;
this module knows nothing of it.
"""
from __future__ import annotations

import contextlib
import gc
import multiprocessing
import os
import signal
import sys
import threading
from collections.abc import Callable
from types import FrameType
from typing import Any

from .protocol import END, Channels, CollectionFile, HostCollection, make_channels
from .search.opensearch.cluster import Access
from .watchdog import Watchdog, Worker, complain
from .worker import run_worker

MODES = ("thread", "process")
# The worker notices the close signals within a fraction of a second; this much longer wait is
# for a worker that has hung, which is then ended by force (a process) or reported (a thread).
JOIN_SECONDS = 10.0

Window = Callable[[Channels, Channels], object]

# The signals that end the program as a close of the window does, with the line that says so
# and the exit status a shell gives a program ended by that signal.
STOP_SIGNALS = {
    signal.SIGINT: ("已中斷（Ctrl+C），程式結束", 130),
    signal.SIGTERM: ("收到結束訊號（SIGTERM），程式已關閉視窗並結束", 143),
}


class Stopped(BaseException):
    """A stop signal that came while no window was open to be closed."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def line(self) -> str:
        return STOP_SIGNALS[signal.Signals(self.signum)][0]

    @property
    def status(self) -> int:
        return STOP_SIGNALS[signal.Signals(self.signum)][1]


def run_host(window: Window | None = None, mode: str = "thread",
             join_seconds: float = JOIN_SECONDS, *, collection: str | None = None,
             encoding: str | None = None, sheet: str | None = None,
             cluster: Access | None = None, worker: Worker = run_worker) -> int:
    """Run the window with the worker beside it, searching the collection file `collection`
    (read in `encoding`, or the one detected, and from `sheet` of a workbook; the worker makes
    its index if need be, while the window is open), the collection on the OpenSearch cluster
    of `cluster`, or the demo set: 0 after a clean close, 1 otherwise (the reason is on
    standard error), or the status of a stop signal that closed it."""
    if mode not in MODES:
        raise ValueError(f"worker mode must be one of {MODES}, not {mode!r}")
    if window is None:
        window = _window_module().GUI
    # This process runs Tk and threads; a forked copy of it is not safe to use, so the child
    # starts from a fresh interpreter.
    context = multiprocessing.get_context("spawn") if mode == "process" else None
    Queue_All_variable, Event_All_variable = make_channels("thread")
    _collect_tk_garbage()
    chosen: HostCollection | None = cluster
    if collection is not None:
        chosen = CollectionFile(collection, encoding, sheet)
    with _StopSignals() as stops:
        watchdog = Watchdog(Queue_All_variable, Event_All_variable, context, chosen, worker)
        try:
            try:
                stops.window_running = not stops.received
                if stops.window_running:
                    window(Queue_All_variable, Event_All_variable)
                else:   # stopped while the worker was being started
                    Event_All_variable[END].set()
            except Stopped:
                # Stopped before a window was there to send its close signals.
                Event_All_variable[END].set()
            except BaseException as error:
                complain(f"視窗發生錯誤而結束：{type(error).__name__}: {error}")
                # A window that failed before its main loop sent no close signal.
                Event_All_variable[END].set()
                raise
            finally:
                stops.window_running = False
                _collect_tk_garbage()
                clean = watchdog.finish(join_seconds)
        finally:
            watchdog.close_queues()
    if stops.received:
        stopped = Stopped(stops.received[0])
        complain(stopped.line)
        return stopped.status
    return 0 if clean else 1


class _StopSignals:
    """While the host runs, a stop signal closes the window the way its close box does, and
    the close then goes on as any other.  Python runs the handler on the main thread between
    two steps of whatever runs there, which in a window is some handler of Tk's, so it only
    asks Tk to close the window once the current step is done.  While the window function
    runs but no window is open, the signal ends the function with `Stopped`; before and after
    it, the signal is noted and the host goes on to its close.  Signals can be caught on the
    main thread only; elsewhere (a host run by a test in a thread) they keep their usual
    effect."""

    def __init__(self) -> None:
        self.received: list[int] = []
        self.window_running = False
        self.previous: dict[int, Any] = {}

    def __enter__(self) -> _StopSignals:
        if threading.current_thread() is threading.main_thread():
            self.previous = {number: signal.signal(number, self._stop) for number in STOP_SIGNALS}
        return self

    def __exit__(self, *exc: object) -> None:
        for number, handler in self.previous.items():
            signal.signal(number, handler)

    def _stop(self, signum: int, frame: FrameType | None) -> None:
        first = not self.received
        self.received.append(signum)
        if not self.window_running:
            return
        root = _open_window()
        if root is not None:
            with contextlib.suppress(Exception):  # a window already on its way out
                root.after(0, root.destroy)
        elif first:
            raise Stopped(signum)


def _open_window() -> Any:
    """The window's Tk root while it is open, or None."""
    tkinter = sys.modules.get("tkinter")
    # Tk keeps its first root here until that root is destroyed.
    return getattr(tkinter, "_default_root", None) if tkinter is not None else None


def _collect_tk_garbage() -> None:
    # Widgets, fonts and images of a closed window are left in reference cycles, and whichever
    # thread next runs the collector finalizes them.  In a worker thread each of their Tcl
    # calls first waits a second for a main loop that no longer runs, so a closed window could
    # hold the worker up for minutes; on this thread, the one that owns Tk, they are quick.
    gc.collect()


def _window_module() -> Any:
    try:
        import GUI
    except ModuleNotFoundError as error:
        if error.name != "GUI":
            raise
        sys.exit("zelq_host：找不到視窗模組 GUI，請先安裝本專案（在專案資料夾執行 "
                 "pip install .，或執行 bash scripts/demo.sh）")
    return GUI


def missing_display() -> str | None:
    """Why no window can open here, or None.  Tk on Linux and the BSDs draws through an X
    server (XWayland under Wayland), found by DISPLAY; without it Tk fails with an English
    error and a traceback."""
    if sys.platform in ("win32", "darwin") or os.environ.get("DISPLAY"):
        return None
    return ("沒有可用的圖形顯示（未設定 DISPLAY），無法開啟視窗；請在桌面環境中執行，"
            "或改用命令列功能 import 與 search")
