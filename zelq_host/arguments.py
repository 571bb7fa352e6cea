"""The host's argument parser, speaking Traditional Chinese like the window.

argparse writes its own texts in English: the usage prefix, the section titles, the help of
-h, and every complaint about a command line.  The parser here has its own -h/--help, Chinese
section titles and usage prefix, and an `error()` that prints the usage and one Chinese line
and ends with status 2.

The complaints are made deep inside argparse, which looks each text up through its module
names `_` and `ngettext` (gettext's default domain, before any value is filled in).  Installing
a catalogue for that domain with `gettext.textdomain` would change the texts of every gettext
user in the process and take effect only under a Chinese locale; rewriting the finished English
sentences would break with each new wording.  So while this parser parses, those two names are
bound to the small table below, and put back afterwards: each text is translated where it is
made, whatever the locale, and nothing outside the parser's own calls sees the table.  A text
missing from the table stays as argparse wrote it.

Help texts are wrapped by their width on a terminal, where a Chinese character takes two
columns, so that a paragraph of Chinese fits the console window instead of running over it.
"""
from __future__ import annotations

import argparse
import contextlib
import os
import re
import sys
import threading
import unicodedata
from collections.abc import Iterable, Iterator
from typing import Any, NoReturn

USAGE_PREFIX = "用法："
HELP_HELP = "顯示這個說明後結束"
MODULE_FORM = "python -m zelq_host"

# argparse's texts that a user can meet, by the English text that argparse looks up.  The
# placeholders are argparse's own; a translation may use %(name)s where argparse has
# %(name)r, since the values are filled in after the look-up.
TEXTS = {
    "usage: ": USAGE_PREFIX,
    "positional arguments": "位置引數",
    "options": "選項",
    "show this help message and exit": HELP_HELP,
    "%(prog)s: error: %(message)s\n": "%(prog)s：錯誤：%(message)s\n",
    "argument %(argument_name)s: %(message)s": "引數 %(argument_name)s：%(message)s",
    "the following arguments are required: %s": "缺少必要的引數：%s",
    "unrecognized arguments: %s": "無法辨識的引數：%s",
    "invalid choice: %(value)r (choose from %(choices)s)":
        "無效的選擇「%(value)s」（可選擇：%(choices)s）",
    "invalid %(type)s value: %(value)r": "「%(value)s」不是有效的 %(type)s 值",
    "expected one argument": "後面需要一個值",
    "expected at most one argument": "後面最多只能有一個值",
    "expected at least one argument": "後面至少需要一個值",
    "ambiguous option: %(option)s could match %(matches)s":
        "選項 %(option)s 不明確，可能是：%(matches)s",
    "ignored explicit argument %r": "不接受值「%s」",
    "not allowed with argument %s": "不能與引數 %s 同時使用",
    "one of the arguments %s is required": "必須指定以下引數之一：%s",
    "unexpected option string: %s": "不應出現的選項：%s",
    "unknown parser %(parser_name)r (choices: %(choices)s)":
        "沒有「%(parser_name)s」這個功能（可選擇：%(choices)s）",
    "can't open '%(filename)s': %(error)s": "無法開啟「%(filename)s」：%(error)s",
}
PLURAL_TEXTS = {
    ("expected %s argument", "expected %s arguments"): "後面需要 %s 個值",
}


def translate(text: str) -> str:
    return TEXTS.get(text, text)


def translate_plural(singular: str, plural: str, count: int) -> str:
    chosen = PLURAL_TEXTS.get((singular, plural))
    if chosen is not None:
        return chosen
    return singular if count == 1 else plural


# Parsers may run in several threads; the names are bound once, by the outermost call.
_binding = threading.RLock()
_depth = 0


@contextlib.contextmanager
def chinese_texts() -> Iterator[None]:
    """argparse's texts looked up in the table while the block runs."""
    global _depth
    with _binding:
        if _depth > 0:  # a subcommand's parser, inside its parent's parsing
            yield
            return
        saved = argparse._, argparse.ngettext  # type: ignore[attr-defined]
        argparse._, argparse.ngettext = translate, translate_plural  # type: ignore[attr-defined]
        _depth = 1
        try:
            yield
        finally:
            _depth = 0
            argparse._, argparse.ngettext = saved  # type: ignore[attr-defined]


def program_name() -> str:
    """The name the usage shows: the installed command's own name, or the module form when the
    package was run with `python -m` (argparse would show "__main__.py")."""
    name = os.path.basename(sys.argv[0])
    stem, suffix = os.path.splitext(name)
    if stem == "__main__" or name in ("", "-m", "-c"):
        return MODULE_FORM
    return stem if suffix.lower() == ".exe" else name


def display_width(text: str) -> int:
    """Columns on a terminal: two for a wide (Chinese, full-width) character, one otherwise."""
    return sum(2 if unicodedata.east_asian_width(char) in "WF" else 1 for char in text)


# A line may not begin with these, nor end with the opening ones.
_CLOSING = set("，。、；：？！）」』】》〉…,.;:?!)]}%")
_OPENING = set("（「『【《〈([{")
_PIECES = re.compile(r"\s+|[^\s\u1100-\U0010ffff]+|.", re.DOTALL)


def _pieces(text: str) -> Iterator[str]:
    """Units that a line break may fall between: each wide character on its own, a run of
    Latin characters as one word, a space; punctuation kept with its neighbour."""
    pending = ""
    for piece in _PIECES.findall(text):
        if pending and not pending.isspace() and not piece.isspace() and (
                _closes(piece) or pending[-1] in _OPENING):
            pending += piece
            continue
        if pending:
            yield pending
        pending = piece
    if pending:
        yield pending


def _closes(piece: str) -> bool:
    """Whether `piece` is punctuation that ends what stands before it: a closing mark, or a
    Latin quote or bracket written straight after a Chinese word."""
    return piece in _CLOSING or (piece[0] not in _OPENING and all(
        unicodedata.category(char).startswith("P") for char in piece))


def wrap(text: str, width: int) -> list[str]:
    """Lines of at most `width` columns; a word wider than a line is broken where it must."""
    width = max(width, 2)
    lines: list[str] = []
    line = ""
    for piece in _pieces(" ".join(text.split())):
        if piece.isspace():
            if line:
                line += " "
            continue
        if line and display_width(line + piece) > width:
            lines.append(line.rstrip())
            line = ""
        while display_width(piece) > width:
            cut = _fitting(piece, width)
            lines.append(piece[:cut])
            piece = piece[cut:]
        line += piece
    if line.strip():
        lines.append(line.rstrip())
    return lines


def _fitting(piece: str, width: int) -> int:
    used = 0
    for index, char in enumerate(piece):
        used += display_width(char)
        if used > width:
            return max(index, 1)
    return len(piece)


class HelpFormatter(argparse.HelpFormatter):
    """argparse's layout with a Chinese usage prefix and headings, wrapped by display width."""

    def __init__(self, prog: str, **options: Any):
        super().__init__(prog, **options)
        self._headings: set[str] = set()

    def start_section(self, heading: str | None) -> None:
        if heading:
            self._headings.add(heading)
        super().start_section(heading)

    def format_help(self) -> str:
        text = super().format_help()
        # argparse ends each heading with a Latin colon.
        return re.sub(r"^( *)(.+):$",
                      lambda found: (f"{found[1]}{found[2]}：" if found[2] in self._headings
                                     else found[0]), text, flags=re.MULTILINE)

    def _format_usage(self, usage: str | None, actions: Iterable[argparse.Action],
                      groups: Iterable[argparse._MutuallyExclusiveGroup],
                      prefix: str | None) -> str:
        if prefix is None:
            prefix = USAGE_PREFIX
        # argparse lays the usage out as if the prefix took one column per character; the
        # lines are made narrower by the difference, and the continued ones moved under the
        # program name.
        extra = display_width(prefix) - len(prefix)
        self._width -= extra
        try:
            text = super()._format_usage(usage, actions, groups, prefix)
        finally:
            self._width += extra
        first, *rest = text.split("\n")
        return "\n".join([first, *(" " * extra + line if line.strip() else line
                                    for line in rest)])

    def _split_lines(self, text: str, width: int) -> list[str]:
        return wrap(text, width)

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return "\n".join(indent + line for line in wrap(text, width - len(indent)))


class ArgumentParser(argparse.ArgumentParser):
    """An argument parser whose help and complaints are in Traditional Chinese.  Parsers made
    by `add_subparsers().add_parser()` are of this class too."""

    def __init__(self, prog: str | None = None, *, add_help: bool = True, **options: Any):
        options.setdefault("formatter_class", HelpFormatter)
        super().__init__(prog, add_help=False, **options)
        self._positionals.title = TEXTS["positional arguments"]
        self._optionals.title = TEXTS["options"]
        if add_help:
            self.add_argument("-h", "--help", action="help", default=argparse.SUPPRESS,
                              help=HELP_HELP)

    def parse_known_args(self, *args: Any, **options: Any) -> Any:
        with chinese_texts():
            return super().parse_known_args(*args, **options)

    def parse_args(self, *args: Any, **options: Any) -> Any:
        # The complaint about arguments left over is made here, after parse_known_args.
        with chinese_texts():
            return super().parse_args(*args, **options)

    def error(self, message: str) -> NoReturn:
        """Print the usage and one line saying what is wrong; end with status 2."""
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}：錯誤：{message}\n")
