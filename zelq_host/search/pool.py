"""A pool of processes that tells when one of them dies, for the import's staging.

`multiprocessing.Pool` replaces a process that dies and waits for ever for the work that died
with it; `concurrent.futures.ProcessPoolExecutor` notices the death, but on Python 3.11 it can
itself hang, or fail with an unrelated error, when a process dies while the shared queues are
in use (a process killed as it starts, or as it takes its work).  Here each process has a pipe
of its own and at most one piece of work at a time, and this side waits on the pipes and on the
processes together: a process that dies, at any moment, raises `LostWorker` here at once, and
nothing is ever written into a pipe that no one reads.  When this process is killed instead,
each of the others reads the end of its pipe and ends.
"""
from __future__ import annotations

import contextlib
import multiprocessing
from collections.abc import Callable, Iterable, Iterator
from multiprocessing.connection import Connection, wait
from typing import Any, Generic, TypeVar

from . import ctrl_c

Item = TypeVar("Item")
Result = TypeVar("Result")
# How long a process that was told to stop may take to close its work.
_STOP_SECONDS = 30


class LostWorker(Exception):
    """A process of the pool ended before it gave back its work."""


def _serve(start: Callable[[Any], Callable[[Any], Any]], argument: Any,
           channel: Connection) -> None:
    """The loop of a process of the pool: one piece of work in, its result (or the exception
    it raised) out, until it is told to stop or the pool is gone."""
    # Ctrl+C reaches the whole process group: the importing process answers it and ends the
    # pool, without a traceback from each of its processes.
    ctrl_c.ignored_from_now()
    try:
        work = start(argument)
    except Exception as error:  # a full disk, say: given back as the result of every item
        failure = error

        def work(item: Any) -> Any:
            raise failure
    try:
        while (item := channel.recv()) is not None:
            try:
                result = work(item)
            except Exception as error:  # given back to be raised on the other side
                result = error
            channel.send(result)
    except (EOFError, OSError):
        pass


class _Worker(Generic[Item]):
    def __init__(self, context: Any, start: Callable[[Any], Callable[[Item], Any]],
                 argument: Any):
        self.channel, theirs = context.Pipe()
        self.process = context.Process(target=_serve, args=(start, argument, theirs),
                                       daemon=True)
        with ctrl_c.held_back():
            self.process.start()
        # Only the process keeps its end, so that its death closes the pipe.
        theirs.close()
        self.number = -1

    def give(self, number: int, item: Item) -> None:
        self.number = number
        try:
            self.channel.send(item)
        except OSError:
            raise LostWorker from None

    def stop(self) -> None:
        # One that died after its last work gave all of it back; it has nothing to stop.
        with contextlib.suppress(OSError):
            self.channel.send(None)

    def take(self) -> Any:
        try:
            return self.channel.recv()
        except (EOFError, OSError):
            raise LostWorker from None

    def close(self) -> None:
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.channel.close()


def ordered_map(start: Callable[[Any], Callable[[Item], Result]], argument: Any,
                items: Iterable[Item], workers: int) -> Iterator[Result]:
    """The result of each item, in the order of the items, from `workers` processes (started
    with "spawn") in each of which `start(argument)` made the function that does the work.
    Reads at most `workers` items ahead, and starts a process only for an item that no
    process is free to take, so that a few items start no more processes than they need; the
    processes for the items read at once are all started before the first is given its item,
    so that they start side by side (giving an item waits until its process takes it in).
    Raises what the work raised, or `LostWorker` as soon as a process has died; the processes
    end with the iteration in every case."""
    context = multiprocessing.get_context("spawn")
    pool: list[_Worker[Item]] = []
    try:
        idle: list[_Worker[Item]] = []
        busy: dict[Any, _Worker[Item]] = {}
        done: dict[int, Any] = {}
        pending = enumerate(items)
        following = 0
        more = True
        while True:
            taken: list[tuple[int, Item]] = []
            while more and len(taken) < len(idle) + workers - len(pool):
                if (item := next(pending, None)) is None:
                    more = False
                else:
                    taken.append(item)
            while len(idle) < len(taken):
                worker = _Worker(context, start, argument)
                pool.append(worker)
                idle.append(worker)
            for item in taken:
                worker = idle.pop()
                worker.give(*item)
                busy[worker.channel] = worker
            if not busy:
                break
            sentinels = {worker.process.sentinel: worker for worker in busy.values()}
            ready = wait([*busy, *sentinels])
            for channel in [each for each in ready if each in busy]:
                worker = busy.pop(channel)
                done[worker.number] = worker.take()
                idle.append(worker)
            if any(sentinels[each] in busy.values() for each in ready if each in sentinels):
                raise LostWorker
            while following in done:
                result = done.pop(following)
                if isinstance(result, BaseException):
                    raise result
                yield result
                following += 1
        for worker in pool:
            worker.stop()
        for worker in pool:
            worker.process.join(_STOP_SECONDS)
    finally:
        for worker in pool:
            worker.close()
