"""The host program: owns the worker and the channels, and runs the window on the main thread.

`run_host` builds the two channel dictionaries, starts the demo worker in a thread or in a
child process, hands the dictionaries to the window function, and once the window has closed
waits for the worker to end, so that nothing of the program outlives it.  The window function
is a parameter, so tests can drive the worker protocol without a window.

While the window is open, `watchdog.Watchdog` looks after the worker: one that dies is replaced,
and the window is told so.  The command line (`cli`) is the program's entry point and calls
`run_host`; this module knows nothing of it.
"""
from __future__ import annotations

import gc
import multiprocessing
import os
import sys
from collections.abc import Callable
from typing import Any

from .protocol import END, Channels, make_channels
from .watchdog import Watchdog, complain

MODES = ("thread", "process")
# The worker notices the close signals within a fraction of a second; this much longer wait is
# for a worker that has hung, which is then ended by force (a process) or reported (a thread).
JOIN_SECONDS = 10.0

Window = Callable[[Channels, Channels], object]


def run_host(window: Window | None = None, mode: str = "thread",
             join_seconds: float = JOIN_SECONDS, *, collection: str | None = None,
             encoding: str | None = None) -> int:
    """Run the window with the worker beside it, searching the collection file `collection`
    (read in `encoding`, or the one detected; the worker makes its index if need be, while the
    window is open) or the demo set: 0 after a clean close, 1 otherwise (the reason is on
    standard error)."""
    if mode not in MODES:
        raise ValueError(f"worker mode must be one of {MODES}, not {mode!r}")
    if window is None:
        window = _window_module().GUI
    # This process runs Tk and threads; a forked copy of it is not safe to use, so the child
    # starts from a fresh interpreter.
    context = multiprocessing.get_context("spawn") if mode == "process" else None
    Queue_All_variable, Event_All_variable = make_channels(mode, context)
    _collect_tk_garbage()
    watchdog = Watchdog(Queue_All_variable, Event_All_variable, context, collection, encoding)
    try:
        try:
            window(Queue_All_variable, Event_All_variable)
        except BaseException as error:
            complain(f"視窗發生錯誤而結束：{type(error).__name__}: {error}")
            # A window that failed before its main loop sent no close signal.
            Event_All_variable[END].set()
            raise
        finally:
            _collect_tk_garbage()
            clean = watchdog.finish(join_seconds)
    finally:
        watchdog.close_queues()
    return 0 if clean else 1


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
