"""Where the time of one import goes: staging with the full-text index filled beside it, the
copy of the records, and the end of the full-text index.

    .venv/bin/python bench/import_phases.py /tmp/zelq-bench/patents-1000000-….jsonl

Imports the file in this process (its pool and the process of its full-text index as in any
import) with a temporary home folder and prints the seconds of the whole import; of the staging
(`importer._stage_all`: reading, checking, folding, cutting and the documents, in the pool, each
batch then handed to the process that fills the full-text index); of the copy of the records
into the records file with its date index and ranks (`importer._copy_records`); and of the wait
for the full-text index after that (`TextFeed.finish`: the documents it has not yet taken, the
commit and the last merges).  The load average of the machine is printed at the end.
"""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any


def _timed(marks: dict[str, float], name: str, work: Callable[..., Any]) -> Callable[..., Any]:
    def timed(*args: Any, **options: Any) -> Any:
        started = time.perf_counter()
        try:
            return work(*args, **options)
        finally:
            marks[name] = time.perf_counter() - started

    return timed


def main() -> int:
    home = tempfile.mkdtemp(prefix="zelq-phases-home-")
    os.environ["HOME"] = home
    from zelq_host.search import importer, text_feed

    marks: dict[str, float] = {}
    importer._stage_all = _timed(marks, "staging", importer._stage_all)
    importer._copy_records = _timed(marks, "records", importer._copy_records)
    text_feed.TextFeed.finish = _timed(  # type: ignore[method-assign]
        marks, "full-text index after the records", text_feed.TextFeed.finish)
    try:
        started = time.perf_counter()
        report = importer.ensure_index(Path(sys.argv[1]), progress=False)
        marks["import"] = time.perf_counter() - started
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"{report.imported:,} records")
    for name, seconds in marks.items():
        print(f"{name}: {seconds:.1f} s")
    print("load average (1, 5, 15 min): " + ", ".join(f"{load:.1f}" for load in os.getloadavg()))
    return 0


if __name__ == "__main__":
    # The pool's processes import this file again (they are started with "spawn").
    sys.exit(main())
