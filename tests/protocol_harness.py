"""The window's side of the worker protocol, played by a script over the real channels.

The helpers put start requests and take items the way the window does (empty, then get, each
time looking the channel up by key, since the host may replace a channel), and send the close
signals.  `press` and `take_until_markers` also play the busy flag as the window does: raised
before a request is put, cleared when a marker is taken.
"""

import multiprocessing
import re
import threading
import time

from support import MARKER, start_request

CLOSE_SIGNALS = ["None on end", "event end", "None on 起始數據"]


request = start_request


def press(queues, events, command, bound=5):
    events["get_receipt"].set()
    queues["起始數據"].put(request(command, bound))


def send_close(queues, events, signals=tuple(CLOSE_SIGNALS)):
    for close_signal in signals:
        if close_signal == "None on end":
            queues["end"].put(None)
        elif close_signal == "event end":
            events["end"].set()
        else:
            queues["起始數據"].put(None)


def take_until_markers(queues, markers, timeout=30.0, events=None):
    """Items in arrival order, up to and including the given number of markers."""
    items, deadline = [], time.monotonic() + timeout
    while items.count(MARKER) < markers:
        assert time.monotonic() < deadline, f"only these arrived: {items}"
        if queues["get_receipt"].empty() is False:
            items.append(queues["get_receipt"].get())
            if items[-1] == MARKER and events is not None:
                events["get_receipt"].clear()
        else:
            time.sleep(0.01)
    return items


def first_item(queues, timeout=30.0):
    """The next item, once one has come."""
    deadline = time.monotonic() + timeout
    while queues["get_receipt"].empty() is not False:
        assert time.monotonic() < deadline, "no item arrived"
        time.sleep(0.01)
    return queues["get_receipt"].get()


def take_waiting(queues, settle=1.0):
    """Whatever arrives within `settle` seconds."""
    items, deadline = [], time.monotonic() + settle
    while time.monotonic() < deadline:
        if queues["get_receipt"].empty() is False:
            items.append(queues["get_receipt"].get())
        else:
            time.sleep(0.01)
    return items


def leftovers():
    threads = [t.name for t in threading.enumerate()
               if t.name.startswith("zelq-") or "QueueFeeder" in t.name]
    return threads + [p.name for p in multiprocessing.active_children()]


# The demo set"s first hits, closest first, for the commands the host and worker tests send;
# written out so that a fault of the engine shows in these tests too.
DEMO_HITS = {
    "battery": [
        "ZZ900292B  Flexible lithium-ion battery",
        "ZZ900222B  Solid-state battery system",
    ],
    "面板": [
        "ZZ900229A  輕量化顯示面板",
        "ZZ900179A  智慧型顯示面板",
    ],
    "電池": [
        "ZZ900130A  高效率電池模組",
        "ZZ900296A  高效率固態電池",
        "ZZ900025A  智慧型鋰離子電池",
        "ZZ900212B  高效率太陽能電池",
        "ZZ900239B  高效率鋰離子電池",
        "ZZ900232B  輕量化鋰離子電池",
        "ZZ900227B  模組化鋰離子電池",
        "ZZ900211B  輕量化太陽能電池",
        "ZZ900189A  智慧型鋰離子電池",
        "ZZ900115A  可撓式鋰離子電池",
        "ZZ900071B  輕量化鋰離子電池",
        "ZZ900134B  固態電池之控制方法",
    ],
    "模組": [
        "ZZ900002A  模組化電池模組與其系統",
        "ZZ900214A  模組化電池模組與其系統",
    ],
    "TI=電池 AND NOT PA=示例": [
        "ZZ900296A  高效率固態電池",
        "ZZ900130A  高效率電池模組",
        "ZZ900227B  模組化鋰離子電池",
        "ZZ900212B  高效率太陽能電池",
        "ZZ900189A  智慧型鋰離子電池",
    ],
    "NOT PA=示例": [
        "ZZ900300A  Lightweight electrode material testing apparatus",
        "ZZ900299B  Lightweight energy storage system and method of manufacturing the same",
        "ZZ900298A  溫度感測器",
        "ZZ900297B  輕量化顯示面板之控制方法",
        "ZZ900296A  高效率固態電池",
        "ZZ900295A  模組化溫度感測器的檢測裝置",
        "ZZ900294A  High-efficiency heat dissipation structure testing apparatus",
        "ZZ900293B  Smart temperature sensor control method",
        "ZZ900292B  Flexible lithium-ion battery",
        "ZZ900291B  Flexible lithium-ion battery and method of manufacturing the same",
        "ZZ900290A  Low-power image recognition device system",
        "ZZ900289B  Flexible charging device",
    ],
}


# How many records of the demo set each of those commands matches.
DEMO_TOTALS = {"battery": 22, "面板": 12, "電池": 62, "模組": 45, "TI=電池 AND NOT PA=示例": 51,
               "NOT PA=示例": 270}
DEMO = "資料庫：示範資料（虛構專利）（300 筆）"


def summary(command, bound, ratio="1"):
    """The first item of a job over the demo set that lists `bound` hits of `command`."""
    return (f"{DEMO}　符合 {DEMO_TOTALS[command]} 筆，列出最接近的 {bound} 筆"
            f"　報告文字大小比例 {ratio}")


def job(command, bound):
    """The items of a job over the demo set, before its saved line: the summary line, then the
    listed hits in one item (fewer than 20 of them)."""
    return [summary(command, bound), "\n".join(listed(command, bound))]


def listed(command, bound):
    """The window's lines of the first `bound` hits of `command` over the demo set."""
    hits = DEMO_HITS[command]
    assert bound <= len(hits), f"the table holds only {len(hits)} hits of {command!r}"
    return hits[:bound]


def searching(collection):
    """What a worker searches, with `collection` (open, and closed by the caller) as the host's
    collection: the first argument of `zelq_host.worker.answer`, for calling it directly."""
    from zelq_host.protocol import make_channels
    from zelq_host.worker import Opened, Searching, _Channels

    searching = Searching(_Channels(*make_channels("thread")))
    searching.host = Opened.of(collection)
    return searching


def result_lists(home):
    return sorted((home / "korvath" / "ZELQ專利檢索軟體").glob("*.csv"))


# Workers for a worker process, so they are found by name in the spawned child.

def worker_waiting_on_end(queues, events, collection):
    """The demo worker, with a thread that waits on its event "end" the way a blocking user
    does, so that killing the process leaves the event as a dead waiter leaves it: every
    later set() of it waits for ever."""
    from zelq_host.worker import run_worker

    threading.Thread(target=events["end"].wait, daemon=True).start()
    run_worker(queues, events, collection)


BIG = "大" * 400_000   # 1.2 MB in UTF-8, far more than a pipe holds
BEFORE_BIG = ["ZZ1  一", "ZZ2  二", "ZZ3  三", "ZZ4  四"]


def worker_with_a_large_item(queues, events, collection):
    """The demo worker, answering the command "big" with four short items and then one far
    larger than a pipe holds, so that it can be killed with that item half written."""
    import zelq_host.worker

    real = zelq_host.worker.answer

    def answer(searching, request):
        if request["檢索指令"] == "big":
            return [*BEFORE_BIG, BIG]
        return real(searching, request)
    zelq_host.worker.answer = answer
    zelq_host.worker.run_worker(queues, events, collection)


class Saved:
    """Equal to the item that names a job's report; the stamp is the moment of the job."""

    def __eq__(self, item):
        return isinstance(item, str) and re.fullmatch(
            r"報告已存：檢索報告_\d{8}-\d{6}(_\d+)?\.docx", item) is not None

    def __repr__(self):
        return "'報告已存：檢索報告_<stamp>.docx'"


SAVED = Saved()
