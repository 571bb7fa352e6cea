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
SMALLEST_RATIO, LARGEST_RATIO = 0.1, 10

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
        return (f"「{RATIO}」必須是 {SMALLEST_RATIO} 到 {LARGEST_RATIO} 之間的數字，"
                f"收到的是 {self.ratio_sent!r}；報告以 1 排版")


def parse_request(obj: object) -> Request | str:
    """The request that `obj`, as taken from "起始數據", asks for; or the display item saying
    why it cannot be searched."""
    if not isinstance(obj, dict) or not isinstance(obj.get(COMMAND), str):
        return f"無法辨識的檢索請求：{obj!r}"
    bound = obj.get(BOUND)
    if isinstance(bound, float) and bound.is_integer():
        bound = int(bound)
    if isinstance(bound, bool) or not isinstance(bound, int) or bound < 1:
        return f"「{BOUND}」必須是正整數，收到的是 {bound!r}"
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
    """The window's lines for the listed hits: number and title, or the line saying none."""
    return [f"{hit.number}  {hit.title}" for hit in found.hits] or ["查無符合的專利"]


def query_error_line(error: QueryError) -> str:
    return f"檢索指令有誤：第 {error.position + 1} 個字元，{error.reason}"
