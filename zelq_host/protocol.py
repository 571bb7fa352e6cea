"""What the window and its worker say to each other, and how either side reads it.

The window and the worker share two dictionaries of channels: queues under "起始數據" (start
requests, from the window), "get_receipt" (display items and the completion marker, to the
window) and "end" (the close signal), and events under "get_receipt" (the window's busy flag)
and "end".  A start request is a dictionary (with "專利檔案路徑" and "範本檔案路徑" after the
command when the user chose those files); `parse_request` reads it once, into a `Request`, for
the search, the job's files and the report alike.
"""
from __future__ import annotations

import math
import multiprocessing.context
import queue
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from .search.opensearch.cluster import Access
from .search.records import Found
from .search.syntax import QueryError

START, RECEIPT, END = "起始數據", "get_receipt", "end"
DONE = "$$$檢索報告完成$$$"
COMMAND, BOUND = "檢索指令", "分析最接近專利數量"
RATIO, CHINESE_FONT, LATIN_FONT = "文字大小比例", "中文文字字體", "英文文字字體"
# Sent only when the user chose a file with the window's pickers.
PATENT_FILE, TEMPLATE_FILE = "專利檔案路徑", "範本檔案路徑"
# The fonts of a new window's settings, for a request that names none.
DEFAULT_CHINESE_FONT, DEFAULT_LATIN_FONT = "標楷體", "Calibri"
# A word processor lays the report out in seconds up to a ratio of 6; from 8 on, the table
# columns are narrower than one character of the text and it takes minutes or gives up
# (measured with bench/ratio_layout.py).
SMALLEST_RATIO, LARGEST_RATIO = 0.1, 6
# A display line longer than this is cut, with "…" as its last character: 120 characters are
# at most three lines of the results box, which shows seventeen.  The report and the CSV list
# keep the whole record.
DISPLAY_LINE_CHARS = 120

Channels = dict[str, Any]


def make_channels(mode: str, context: multiprocessing.context.SpawnContext | None = None
                  ) -> tuple[Channels, Channels]:
    """The queue and event dictionaries that the window and the worker share."""
    make_queue: Callable[[], Any]
    make_event: Callable[[], Any]
    if context is None:
        make_queue, make_event = queue.Queue, threading.Event
    else:
        make_queue, make_event = context.Queue, context.Event
    Queue_All_variable: Channels = {START: make_queue(), RECEIPT: make_queue(), END: make_queue()}
    Event_All_variable: Channels = {RECEIPT: make_event(), END: make_event()}
    return Queue_All_variable, Event_All_variable


NOTHING = object()


def take(channel: Any, wait: float = 0.0) -> Any:
    """The next item of a queue, or NOTHING.  Without `wait`, never a blocking get: a process
    queue's reader holds its lock while it waits, and a worker killed while waiting would leave
    that lock held for every later reader."""
    try:
        return channel.get(timeout=wait) if wait else channel.get_nowait()
    except queue.Empty:
        return NOTHING


@dataclass(frozen=True)
class CollectionFile:
    """The host's own collection file, which its worker searches when the request names none,
    and how it is read: its encoding (None: the one detected, or that of its index) and the
    sheet of a workbook (None: the first, or that of its index)."""
    path: str
    encoding: str | None = None
    sheet: str | None = None


# What the host's worker searches when a request names no file: a collection file, or the
# collection on an OpenSearch cluster.
HostCollection = CollectionFile | Access


@dataclass(frozen=True)
class Request:
    """A start request as the worker, the job's files and the report use it."""
    command: str
    bound: int
    # The text-size ratio the report uses, and the ratio as the request carried it.
    ratio: float
    ratio_sent: object
    ratio_usable: bool
    chinese_font: str
    latin_font: str
    # The files chosen in the window: the collection to search instead of the host's, and the
    # report's template; None when nothing was chosen.
    patent_file: str | None = None
    template: str | None = None

    def ratio_line(self) -> str | None:
        """The display item to send when the request's ratio cannot be used."""
        if self.ratio_usable:
            return None
        return cut(f"「{RATIO}」必須是 {SMALLEST_RATIO:g} 到 {LARGEST_RATIO:g} 之間的數字，"
                   f"收到的是 {shown(self.ratio_sent)}；報告以 1 排版", keep_end=9)


def parse_request(obj: object) -> Request | str:
    """The request that `obj`, as taken from "起始數據", asks for; or the display item saying
    why it cannot be searched."""
    if not isinstance(obj, dict) or not isinstance(obj.get(COMMAND), str):
        return f"無法辨識的檢索請求：{shown(obj)}"
    bound = obj.get(BOUND)
    if isinstance(bound, float) and bound.is_integer():
        bound = int(bound)
    if isinstance(bound, bool) or not isinstance(bound, int) or bound < 1:
        return f"「{BOUND}」必須是正整數，收到的是 {shown(bound)}"
    sent = obj.get(RATIO)
    # Compared before it is converted: an integer beyond the floats is simply too large.
    usable = (isinstance(sent, int | float) and not isinstance(sent, bool)
              and SMALLEST_RATIO <= sent <= LARGEST_RATIO and math.isfinite(sent))

    def font(key: str, default: str) -> str:
        value = obj.get(key)
        return value if isinstance(value, str) and value.strip() else default

    def chosen(key: str) -> str | None:
        value = obj.get(key)
        return value if isinstance(value, str) and value else None

    return Request(command=obj[COMMAND], bound=bound,
                   ratio=float(sent) if usable else 1.0,  # type: ignore[arg-type]
                   ratio_sent=sent, ratio_usable=usable,
                   chinese_font=font(CHINESE_FONT, DEFAULT_CHINESE_FONT),
                   latin_font=font(LATIN_FONT, DEFAULT_LATIN_FONT),
                   patent_file=chosen(PATENT_FILE), template=chosen(TEMPLATE_FILE))


# The window shows one item per poller run, twice a second; items of this many lines bring a
# list of a hundred in within a few seconds.
LINES_PER_ITEM = 20


def summary_line(collection: str, size: int, found: Found, request: Request) -> str:
    """A job's first display item: the collection searched and its size, how many records
    matched and how many are listed, with the count and the ratio the job used."""
    searched = f"資料庫：{collection}（{size:,} 筆）"
    if found.total == 0:
        return f"{searched}　查無符合的專利"
    if found.total > len(found.hits):
        listed = f"列出最接近的 {len(found.hits)} 筆"
    else:
        listed = f"全部列出（上限 {request.bound} 筆）"
    return f"{searched}　符合 {found.total:,} 筆，{listed}　報告文字大小比例 {request.ratio:g}"


def hit_items(found: Found) -> list[str]:
    """The listed hits as display items of up to LINES_PER_ITEM lines each, one hit a line."""
    lines = display_lines(found) if found.hits else []
    return ["\n".join(lines[start:start + LINES_PER_ITEM])
            for start in range(0, len(lines), LINES_PER_ITEM)]


def display_lines(found: Found) -> list[str]:
    """The window's lines for the listed hits: number and title, each cut to a length the
    results box shows at once, or the line saying none."""
    return [cut(f"{hit.number}  {hit.title}") for hit in found.hits] or ["查無符合的專利"]


def cut(line: str, keep_end: int = 0) -> str:
    """`line`, or, when it is longer than DISPLAY_LINE_CHARS, its start with "…" and its last
    `keep_end` characters, DISPLAY_LINE_CHARS in all."""
    if len(line) <= DISPLAY_LINE_CHARS:
        return line
    end = line[len(line) - keep_end:] if keep_end else ""
    return line[:DISPLAY_LINE_CHARS - 1 - keep_end] + "…" + end


def shown(value: object) -> str:
    """A value that a request carried, as a display item quotes it."""
    if isinstance(value, int) and abs(value).bit_length() > 10_000:
        # Too long to be written out in decimal at all.
        return f"一個約 {int(abs(value).bit_length() * math.log10(2)) + 1} 位數的整數"
    try:
        return cut(repr(value))
    except Exception:  # a value whose repr fails
        return f"無法顯示的 {type(value).__name__} 值"


def query_error_line(error: QueryError) -> str:
    return f"檢索指令有誤：第 {error.position + 1} 個字元，{error.reason}"
