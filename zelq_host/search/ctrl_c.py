"""Ctrl+C and the child processes of a console program.

A terminal sends Ctrl+C to every process of its foreground group: the program and each child
it started, which would each end with a traceback of their own.  The program alone answers it;
a child starts with the signal held back (`held_back` around its start, which it inherits) and
ignores it first thing (`ignored_from_now`), so that one arriving while the child still
imports its modules is dropped as well.  Windows has no signal masks; there the child ignores
Ctrl+C from its first step only.
"""
from __future__ import annotations

import contextlib
import signal
from collections.abc import Iterator


@contextlib.contextmanager
def held_back() -> Iterator[None]:
    """Hold Ctrl+C back on this thread while processes are started; one that reaches this
    process meanwhile comes through when the block ends."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def ignored_from_now() -> None:
    """In a child process: ignore Ctrl+C, and drop one that was held back at the start."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
