"""The command line beside the window: import a collection, and search it as the window would.

`python -m zelq_host import PATH` builds the index of a collection file; `python -m zelq_host
search COMMAND` prints the lines that the window would list for the command, or with --json one
object with the total and the listed hits.  Both use the engine of the window's worker.  A
command that does not parse, or a collection that cannot be imported, ends with one line on
standard error and exit status 2.
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

from .collection import Collection, Found
from .importer import CollectionError, Report, ensure_index, open_collection
from .query import QueryError

USAGE_ERROR = 2


def positive_count(text: str) -> int:
    """The value of --count: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"必須是正整數，收到的是「{text}」")
    return value


def display_lines(found: Found) -> list[str]:
    """The window's lines for the listed hits: number and title, or the line saying none."""
    return [f"{hit.number}  {hit.title}" for hit in found.hits] or ["查無符合的專利"]


def query_error_line(error: QueryError) -> str:
    return f"檢索指令有誤：第 {error.position + 1} 個字元，{error.reason}"


def load(path: Path | None, encoding: str | None = None,
         progress: bool = True) -> tuple[Collection, Report | None]:
    """The user's collection at `path` (imported first if need be), or the demo collection."""
    if path is None:
        return Collection.from_file(), None
    return open_collection(path, encoding, progress)


def run_import(path: Path, encoding: str | None) -> int:
    try:
        report = ensure_index(path, encoding)
    except CollectionError as error:
        print(error, file=sys.stderr)
        return USAGE_ERROR
    print(report.summary())
    return 0


def run_search(command: str, path: Path | None, encoding: str | None, count: int,
               as_json: bool) -> int:
    try:
        collection, report = load(path, encoding)
    except CollectionError as error:
        print(error, file=sys.stderr)
        return USAGE_ERROR
    if report is not None and not report.reused:
        print(report.summary(), file=sys.stderr)
    try:
        found = collection.find(command, count)
    except QueryError as error:
        print(query_error_line(error), file=sys.stderr)
        return USAGE_ERROR
    finally:
        collection.close()
    if as_json:
        hits = [{"number": hit.number, "title": hit.title, "applicant": hit.applicant,
                 "publication_date": hit.publication_date} for hit in found.hits]
        print(json.dumps({"found": found.total, "hits": hits}, ensure_ascii=False))
    else:
        print("\n".join(display_lines(found)))
    return 0
