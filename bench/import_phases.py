"""Where the time of one import goes: staging, and filling the full-text index.

    .venv/bin/python bench/import_phases.py /tmp/zelq-bench/patents-1000000-….jsonl

Imports the file in this process (its pool as in any import) with a temporary home folder and
prints the seconds of the whole import, of the staging (`importer._stage_all`: reading,
checking, folding, cutting and the documents, in the pool) and of the full-text index
(`collection.build_index`, beside the copy of the records), and inside the latter the time
and CPU time of the thread that hands the documents to the writer, then the writer's commit
and its last merges.  The load average of the machine is printed at the end.
"""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any


class _TimedWriter:
    def __init__(self, writer: Any, marks: dict[str, float]):
        self.writer, self.marks = writer, marks
        self.started, self.cpu = time.perf_counter(), time.thread_time()

    def add_json(self, document: str) -> None:
        self.writer.add_json(document)

    def commit(self) -> None:
        self.marks["handing over"] = time.perf_counter() - self.started
        self.marks["handing over, CPU"] = time.thread_time() - self.cpu
        started = time.perf_counter()
        self.writer.commit()
        self.marks["commit"] = time.perf_counter() - started

    def wait_merging_threads(self) -> None:
        started = time.perf_counter()
        self.writer.wait_merging_threads()
        self.marks["last merges"] = time.perf_counter() - started


class _TimedIndex:
    def __init__(self, index: Any, marks: dict[str, float]):
        self.index, self.marks = index, marks

    def writer(self, heap: int, threads: int) -> _TimedWriter:
        return _TimedWriter(self.index.writer(heap, threads), self.marks)

    def reload(self) -> None:
        self.index.reload()


def main() -> int:
    home = tempfile.mkdtemp(prefix="zelq-phases-home-")
    os.environ["HOME"] = home
    from zelq_host.search import collection, importer

    marks: dict[str, float] = {}
    stage_all, build_index = importer._stage_all, collection.build_index

    def timed_stage_all(*args: Any) -> Any:
        started = time.perf_counter()
        try:
            return stage_all(*args)
        finally:
            marks["staging"] = time.perf_counter() - started

    def timed_build_index(index: Any, documents: Any, *args: Any, **options: Any) -> None:
        started = time.perf_counter()
        try:
            build_index(_TimedIndex(index, marks), documents, *args, **options)
        finally:
            marks["full-text index"] = time.perf_counter() - started

    importer._stage_all = timed_stage_all  # type: ignore[assignment]
    collection.build_index = timed_build_index  # type: ignore[assignment]
    try:
        started = time.perf_counter()
        report = importer.ensure_index(Path(sys.argv[1]), progress=False)
        marks["import"] = time.perf_counter() - started
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"{report.imported:,} records")
    for name in ("import", "staging", "full-text index", "handing over", "handing over, CPU",
                 "commit", "last merges"):
        print(f"{name}: {marks[name]:.1f} s")
    print("load average (1, 5, 15 min): " + ", ".join(f"{load:.1f}" for load in os.getloadavg()))
    return 0


if __name__ == "__main__":
    # The pool's processes import this file again (they are started with "spawn").
    sys.exit(main())
