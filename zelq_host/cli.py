"""The host's command line: the window with its worker, or beside it the commands that import
a collection and search it as the window would.

`python -m zelq_host [--worker thread|process] [--collection PATH]` opens the window (see
`host`) at once; a collection that needs importing is imported by the worker while the window
shows its progress.  With `--engine opensearch --url URL [--index NAME]` the window searches
the collection on an OpenSearch cluster instead; the password of `--user` is asked for before
the window opens.  The installed command `zelq` is the same.

`python -m zelq_host import PATH` builds the index of a collection file; `python -m zelq_host
search COMMAND` prints the lines that the window would list for the command, or with --json one
object with the total and the listed hits, each with every field of its record.  Both use the
engine of the window's worker.  A command that does not parse, or a collection that cannot be
imported, ends with one line on standard error and exit status 2 (the window form shows that
line in the window instead).  `python -m zelq_host help` (or `說明`) prints the user guide.

What these commands print comes in part from the user's file (titles, names, dates, its path),
so a control character in it is shown as a visible mark instead of reaching the terminal, where
it could move the cursor, retitle the window or clear the screen.
"""
from __future__ import annotations

import argparse
import json
import re
import signal
import sys
from collections.abc import Sequence
from pathlib import Path

from .arguments import ArgumentParser, program_name
from .host import MODES, STOP_SIGNALS, Stopped, missing_display, run_host
from .protocol import display_lines, query_error_line
from .search.collection import Collection, DamagedIndex
from .search.importer import CollectionError, check_encoding, ensure_index, load
from .search.opensearch import loading as cluster_loading
from .search.opensearch.cluster import (
    DEFAULT_INDEX,
    Access,
    ClusterCollection,
    ClusterError,
    connect,
)
from .search.records import as_record
from .search.syntax import QueryError
from .watchdog import complain

USAGE_ERROR = 2
# The user guide, in the package beside the demo records.
GUIDE = Path(__file__).parent / "data" / "使用說明.md"
HELP_COMMANDS = ("help", "說明")
# The engines of import and search: the embedded index, or a collection on an OpenSearch cluster.
ENGINES = ("sqlite", "opensearch")

# Every C0 control but the line break and the tab, delete, and the C1 controls (among them the
# one-character forms of the escape sequences' openers, CSI and OSC): C0 and delete as their
# pictures (␛ for escape), C1, which has none, as the replacement character.
_SHOWN_CONTROLS = {
    **{code: chr(0x2400 + code) for code in range(0x20) if chr(code) not in "\n\t"},
    0x7F: "\u2421",
    **dict.fromkeys(range(0x80, 0xA0), "\ufffd"),
}
# What json.dumps leaves unescaped of them when it keeps non-ASCII text as it is.
_RAW_IN_JSON = re.compile("[\x7f-\x9f]")


def terminal_text(text: object) -> str:
    """The text with its control characters replaced by visible marks."""
    return str(text).translate(_SHOWN_CONTROLS)


def say(text: object, *, error: bool = False) -> None:
    """Print a line of output (or of standard error) with its control characters shown."""
    print(terminal_text(text), file=sys.stderr if error else sys.stdout)


def json_text(value: object) -> str:
    """The value as JSON, every control character escaped as \\u00XX."""
    text = json.dumps(value, ensure_ascii=False)
    return _RAW_IN_JSON.sub(lambda char: f"\\u{ord(char.group()):04x}", text)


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
                    "未指定 --collection 時使用內建的虛構示範資料。",
        epilog=f"完整的使用說明：{program_name()} 說明（或 help）")
    parser.add_argument("--worker", choices=modes, default="thread",
                        help="檢索程式在本程序的執行緒中執行（預設），或在子程序中執行")
    _collection_option(parser, None)
    _encoding_option(parser, None)
    _sheet_option(parser, None)
    _engine_options(parser, None)
    commands = parser.add_subparsers(dest="subcommand", metavar="{import,search,說明}",
                                     title="命令列功能")
    importing = commands.add_parser(
        "import", help="建立專利資料檔的索引，不開啟視窗",
        description="匯入專利資料檔並建立索引；檔案未變更時沿用既有的索引。")
    importing.add_argument("path", type=Path, metavar="PATH", help="專利資料檔")
    # The subcommands take the options after their name too; given before it, they count
    # unless repeated after it.
    _encoding_option(importing, argparse.SUPPRESS)
    _sheet_option(importing, argparse.SUPPRESS)
    _engine_options(importing, argparse.SUPPRESS)
    searching = commands.add_parser(
        "search", help="執行檢索指令，列出視窗會列出的結果",
        description="執行檢索指令並列出最接近的專利（公告號與名稱），或以 --json 輸出。")
    _collection_option(searching, argparse.SUPPRESS)
    _encoding_option(searching, argparse.SUPPRESS)
    _sheet_option(searching, argparse.SUPPRESS)
    _engine_options(searching, argparse.SUPPRESS)
    searching.add_argument("--count", type=positive_count, default=5, metavar="N",
                           help="列出的專利數量（預設 5）")
    searching.add_argument("--json", action="store_true",
                           help='輸出一個 JSON 物件：{"found": 符合筆數, "hits": [...]}')
    searching.add_argument("command", metavar="COMMAND",
                           help="檢索指令，例如 \"TI=電池 AND NOT PA=示例\"")
    # Left out of the list of commands, whose column argparse measures in characters, not in
    # the two columns of a Chinese one; the epilog names it instead.
    commands.add_parser(HELP_COMMANDS[1], aliases=[HELP_COMMANDS[0]],
                        description="顯示 ZELQ專利檢索軟體的使用說明（也可以用 help）。")
    return parser


def _collection_option(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument("--collection", type=Path, metavar="PATH", default=default,
                        help="要檢索的專利資料檔：含標題列的 CSV 或 TSV，或 JSON Lines；"
                             "第一次使用或檔案變更時會先建立索引")


def _encoding_option(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument("--encoding", type=text_encoding, metavar="ENCODING", default=default,
                        help="資料檔的文字編碼，例如 utf-8 或 cp950（預設自動判斷 UTF-8 或 Big5）")


def _sheet_option(parser: argparse.ArgumentParser, default: object) -> None:
    parser.add_argument("--sheet", metavar="NAME", default=default,
                        help="Excel 活頁簿（.xlsx）中要匯入的工作表名稱（預設第一個工作表）")


def _engine_options(parser: argparse.ArgumentParser, suppressed: object) -> None:
    """The engine and the cluster's options; with `suppressed` (argparse.SUPPRESS), a
    subcommand's copy, which leaves the values given before the subcommand's name alone."""
    def default(value: object) -> object:
        return value if suppressed is None else suppressed

    parser.add_argument("--engine", choices=ENGINES, default=default(ENGINES[0]),
                        help="檢索引擎：本機內建的索引（sqlite，預設），或 OpenSearch 叢集")
    parser.add_argument("--url", metavar="URL", default=default(None),
                        help="OpenSearch 叢集的網址，例如 https://主機:9200（http:// 為不加密的連線）；"
                             "叢集的數個節點以逗號分隔，一個節點無回應時改用下一個")
    parser.add_argument("--index", default=default(DEFAULT_INDEX), metavar="NAME",
                        help=f"叢集上專利資料的索引別名（預設 {DEFAULT_INDEX}）")
    parser.add_argument("--user", metavar="NAME", default=default(None),
                        help="登入叢集的使用者名稱；密碼取自環境變數 ZELQ_CLUSTER_PASSWORD，"
                             "未設定時會詢問")
    parser.add_argument("--ca-certs", metavar="PATH", default=default(None),
                        help="驗證叢集憑證用的憑證機構檔（PEM），用於私有的憑證機構")


def cluster_access(args: argparse.Namespace) -> Access | None:
    """Where the collection is on a cluster; None for the embedded engine."""
    if args.engine != "opensearch":
        return None
    if not args.url:
        raise ClusterError("使用 --engine opensearch 時必須以 --url 指定叢集的網址")
    return Access(args.url, args.index, args.user, args.ca_certs)


def run_import(path: Path, encoding: str | None, sheet: str | None = None,
               access: Access | None = None) -> int:
    try:
        if access is None:
            report = ensure_index(path, encoding, sheet=sheet)
        else:
            report = cluster_loading.ensure_index(path, access, encoding, sheet=sheet)
    except (CollectionError, ClusterError) as error:
        say(error, error=True)
        return USAGE_ERROR
    say(report.summary())
    return 0


def run_search(command: str, path: Path | None, encoding: str | None, count: int,
               as_json: bool, sheet: str | None = None, access: Access | None = None) -> int:
    collection: Collection | ClusterCollection
    try:
        if access is None:
            collection, report = load(path, encoding, sheet=sheet)
        else:
            collection, report = ClusterCollection(access), None
    except (CollectionError, ClusterError) as error:
        say(error, error=True)
        return USAGE_ERROR
    if report is not None and not report.reused:
        say(report.summary(), error=True)
    try:
        found = collection.find(command, count)
    except QueryError as error:
        say(query_error_line(error), error=True)
        return USAGE_ERROR
    except (DamagedIndex, ClusterError) as error:
        say(error, error=True)
        return USAGE_ERROR
    finally:
        collection.close()
    if as_json:
        hits = [as_record(hit) for hit in found.hits]
        print(json_text({"found": found.total, "hits": hits}))
    else:
        say("\n".join(display_lines(found)))
    return 0


def print_guide() -> int:
    sys.stdout.write(GUIDE.read_text(encoding="utf-8"))
    return 0


def main(argv: list[str] | None = None) -> int:
    try:
        return _run(argv)
    except Stopped as stopped:   # one that came as the host's window was just closing
        complain(stopped.line)
        return stopped.status
    except KeyboardInterrupt:
        # Ctrl+C outside the window (an import, a search): whatever was under way has been
        # undone by its own clean-up on the way here.
        complain(STOP_SIGNALS[signal.SIGINT][0])
        return STOP_SIGNALS[signal.SIGINT][1]


def _run(argv: list[str] | None) -> int:
    args = build_parser(MODES).parse_args(argv)
    if args.subcommand in ("import", "search"):
        try:
            access = cluster_access(args)
        except ClusterError as error:
            say(error, error=True)
            return USAGE_ERROR
    if args.subcommand == "import":
        return run_import(args.path, args.encoding, args.sheet, access)
    if args.subcommand == "search":
        return run_search(args.command, args.collection, args.encoding, args.count, args.json,
                          args.sheet, access)
    if args.subcommand in HELP_COMMANDS:
        return print_guide()
    if (missing := missing_display()) is not None:
        complain(missing)
        return 1
    try:
        access = cluster_access(args)
        if access is not None:
            # Asked for here, at the terminal, before the window takes the screen; the address
            # and the other options are checked now too, so that a mistake in them ends here
            # with its line instead of in the window.
            access = access.with_password()
            connect(access).close()
    except ClusterError as error:
        say(error, error=True)
        return USAGE_ERROR
    if access is not None:
        if args.collection is not None:
            say("--collection 與 --engine opensearch 不能同時使用", error=True)
            return USAGE_ERROR
        return run_host(mode=args.worker, cluster=access)
    if args.collection is not None:
        # The window opens at once: the worker imports the file, with its progress and its
        # problems in the window.
        return run_host(mode=args.worker, collection=str(args.collection),
                        encoding=args.encoding, sheet=args.sheet)
    return run_host(mode=args.worker)
