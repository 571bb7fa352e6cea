"""The host program: owns the worker and the channels, and runs the window on the main thread.

`run_host` builds the two channel dictionaries, starts the demo worker in a thread or in a
child process, hands the dictionaries to the window function, and once the window has closed
waits for the worker to end, so that nothing of the program outlives it.  The window function
is a parameter, so tests can drive the worker protocol without a window.
"""
from __future__ import annotations

import argparse
import multiprocessing
import queue
import sys
import threading
from typing import Callable

from .worker import END, RECEIPT, START, run_worker

MODES = ("thread", "process")
# The worker notices the close signals within a fraction of a second; this much longer wait is
# for a worker that has hung, which is then ended by force (a process) or reported (a thread).
JOIN_SECONDS = 10.0

Window = Callable[[dict, dict], object]


def make_channels(mode: str, context=None) -> tuple[dict, dict]:
    """The queue and event dictionaries that the window and the worker share."""
    if mode == "thread":
        make_queue, make_event = queue.Queue, threading.Event
    else:
        make_queue, make_event = context.Queue, context.Event
    Queue_All_variable = {START: make_queue(), RECEIPT: make_queue(), END: make_queue()}
    Event_All_variable = {RECEIPT: make_event(), END: make_event()}
    return Queue_All_variable, Event_All_variable


def run_host(window: Window | None = None, mode: str = "thread",
             join_seconds: float = JOIN_SECONDS) -> int:
    """Run the window with the demo worker beside it; 0 when the worker ended by itself."""
    if mode not in MODES:
        raise ValueError(f"worker mode must be one of {MODES}, not {mode!r}")
    if window is None:
        window = _window_module().GUI
    # This process runs Tk and threads; a forked copy of it is not safe to use, so the child
    # starts from a fresh interpreter.
    context = multiprocessing.get_context("spawn") if mode == "process" else None
    Queue_All_variable, Event_All_variable = make_channels(mode, context)
    if mode == "thread":
        worker = threading.Thread(target=run_worker, name="zelq-worker", daemon=False,
                                  args=(Queue_All_variable, Event_All_variable))
    else:
        worker = context.Process(target=run_worker, name="zelq-worker", daemon=False,
                                 args=(Queue_All_variable, Event_All_variable))
    worker.start()
    try:
        window(Queue_All_variable, Event_All_variable)
    except BaseException:
        # A window that failed before its main loop sent no close signal.
        Event_All_variable[END].set()
        raise
    finally:
        clean = _wait_for_worker(worker, Event_All_variable, join_seconds)
        if mode == "process":
            _close_queues(Queue_All_variable)
    return 0 if clean else 1


def _window_module():
    try:
        import GUI
    except ModuleNotFoundError as error:
        if error.name != "GUI":
            raise
        sys.exit("zelq_host: the window module GUI is not installed; install the project "
                 "first (pip install . in its folder, or bash scripts/demo.sh)")
    return GUI


def _wait_for_worker(worker, Event_All_variable: dict, join_seconds: float) -> bool:
    worker.join(join_seconds)
    if not worker.is_alive():
        return getattr(worker, "exitcode", 0) == 0
    print(f"zelq_host: the worker did not stop within {join_seconds:g} s after the window "
          "closed; stopping it", file=sys.stderr)
    Event_All_variable[END].set()
    worker.join(join_seconds)
    if isinstance(worker, threading.Thread):
        return False
    if worker.is_alive():
        worker.terminate()
        worker.join(join_seconds)
    if worker.is_alive():
        worker.kill()
        worker.join()
    return False


def _close_queues(Queue_All_variable: dict) -> None:
    # The worker has ended, so what the window put last (its close signals, perhaps requests)
    # has no reader.  Taking it out here keeps the pipes from filling, so that this process's
    # queue feeder threads can flush and end now instead of being left behind.
    for key in (START, END):
        try:
            while True:
                Queue_All_variable[key].get_nowait()
        except queue.Empty:
            pass
    for channel in Queue_All_variable.values():
        channel.close()
        channel.join_thread()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m zelq_host",
        description="ZELQ專利檢索軟體 with the demo worker that searches the embedded "
                    "collection of fictional patents.")
    parser.add_argument("--worker", choices=MODES, default="thread",
                        help="run the worker in a thread of this process (default) or in a "
                             "child process")
    return run_host(mode=parser.parse_args(argv).worker)
