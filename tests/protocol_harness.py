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

from zelq_host.collection import Collection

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
               if t.name in ("zelq-worker", "zelq-watchdog") or "QueueFeeder" in t.name]
    return threads + [p.name for p in multiprocessing.active_children()]


def listed(command, bound):
    return [f"{hit.number}  {hit.title}" for hit in Collection.from_file().search(command)[:bound]]


def result_lists(home):
    return sorted((home / "korvath" / "ZELQ專利檢索軟體").glob("*.csv"))


def hold_channels(queues, events, ready):
    """In a process of its own: wait on the event "end" and on the queue "起始數據" the way
    blocking users do, so that killing this process leaves both as a dead user leaves them."""
    threading.Thread(target=events["end"].wait, daemon=True).start()
    ready.set()
    queues["起始數據"].get()


class Saved:
    """Equal to the item that names a job's report; the stamp is the moment of the job."""

    def __eq__(self, item):
        return isinstance(item, str) and re.fullmatch(
            r"報告已存：檢索報告_\d{8}-\d{6}(_\d+)?\.docx", item) is not None

    def __repr__(self):
        return "'報告已存：檢索報告_<stamp>.docx'"


SAVED = Saved()
