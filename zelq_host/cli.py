"""The host's command line: the window with its worker, or beside it the commands that import
a collection and search it as the window would.

`python -m zelq_host [--worker thread|process] [--collection PATH]` opens the window (see
`host`) at once; a collection that needs importing is imported by the worker while the window
shows its progress.  The installed command `zelq` is the same.

`python -m zelq_host import PATH` builds the index of a collection file; `python -m zelq_host
search COMMAND` prints the lines that the window would list for the command, or with --json one
object with the total and the listed hits.  Both use the engine of the window's worker.  A
command that does not parse, or a collection that cannot be imported, ends with one line on
standard error and exit status 2 (the window form shows that line in the window instead).
"""
from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path

from .arguments import ArgumentParser, program_name
from .host import MODES, missing_display, run_host
from .protocol import display_lines, query_error_line
from .search.importer import CollectionError, check_encoding, ensure_index, load
from .search.syntax import QueryError
from .watchdog import complain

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


def text_encoding(text: str) -> str:
    """The value of --encoding: the name of a text encoding that Python knows."""
    try:
        return check_encoding(text)
    except CollectionError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def build_parser(modes: Sequence[str]) -> ArgumentParser:
    """The host's command line: the window's options, and the commands import and search."""
    parser = ArgumentParser(
        prog=program_name(),
        description="ZELQ專利檢索軟體：開啟檢索視窗，或在命令列匯入專利資料、執行檢索。"
                    "未指定 --collection 時使用內建的虛構示範資料。")
    parser.add_argument("--worker", choices=modes, default="thread",
                        help="檢索程式在本程序的執行緒中執行（預設），或在子程序中執行")
    _collection_option(parser, None)
    _encoding_option(parser, None)
    commands = parser.add_subparsers(dest="subcommand", metavar="{import,search}",
                                     title="命令列功能")
    importing = commands.add_parser(
        "import", help="建立專利資料檔的索引，不開啟視窗",
        description="匯入專利資料檔並建立索引；檔案未變更時沿用既有的索引。")
    importing.add_argument("path", type=Path, metavar="PATH", help="專利資料檔")
    # The subcommands take the options after their name too; given before it, they count
    # unless repeated after it.
    _encoding_option(importing, argparse.SUPPRESS)
    searching = commands.add_parser(
        "search", help="執行檢索指令，列出視窗會列出的結果",
        description="執行檢索指令並列出最接近的專利（公告號與名稱），或以 --json 輸出。")
    _collection_option(searching, argparse.SUPPRESS)
    _encoding_option(searching, argparse.SUPPRESS)
    searching.add_argument("--count", type=positive_count, default=5, metavar="N",
                           help="列出的專利數量（預設 5）")
    searching.add_argument("--json", action="store_true",
                           help='輸出一個 JSON 物件：{"found": 符合筆數, "hits": [...]}')
    searching.add_argument("command", metavar="COMMAND",
                           help="檢索指令，例如 \"TI=電池 AND NOT PA=示例\"")
    return parser


def _collection_option(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument("--collection", type=Path, metavar="PATH", default=default,
                        help="要檢索的專利資料檔：含標題列的 CSV 或 TSV，或 JSON Lines；"
                             "第一次使用或檔案變更時會先建立索引")


def _encoding_option(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument("--encoding", type=text_encoding, metavar="ENCODING", default=default,
                        help="資料檔的文字編碼，例如 utf-8 或 cp950（預設自動判斷 UTF-8 或 Big5）")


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


def main(argv: list[str] | None = None) -> int:
    args = build_parser(MODES).parse_args(argv)
    if args.subcommand == "import":
        return run_import(args.path, args.encoding)
    if args.subcommand == "search":
        return run_search(args.command, args.collection, args.encoding, args.count, args.json)
    if (missing := missing_display()) is not None:
        complain(missing)
        return 1
    if args.collection is not None:
        # The window opens at once: the worker imports the file, with its progress and its
        # problems in the window.
        return run_host(mode=args.worker, collection=str(args.collection),
                        encoding=args.encoding)
    return run_host(mode=args.worker)
