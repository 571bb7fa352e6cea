"""The search job flow: the start request, the header, the busy flag, the progress poller, and
whole jobs against a worker in a thread or in a child process."""
import multiprocessing
import queue
import threading

import pytest
from window_harness import MARKER, record_settings, run_window, thread_channels

HEADER = "檢索專利如下:\n\n"
IDLE = "輸出檢索列表"
FRAMES = ["輸出中.", "輸出中..", "輸出中..."]
ERROR_LINE = "button_event_001函數出現錯誤\n"
SENT_SETTINGS = ["文字大小比例", "中文文字字體", "英文文字字體", "分析最接近專利數量"]


def worker(queues, seen):
    """A worker as the host runs one: each request gets two items and the marker."""
    while True:
        request = queues["起始數據"].get()
        if request is None:
            return
        seen.put(request)
        for item in ("A", "B", MARKER):
            queues["get_receipt"].put(item)


def thread_setup():
    queues, events = thread_channels()
    seen = queue.Queue()
    return queues, events, seen, threading.Thread(target=worker, args=(queues, seen))


def process_setup():
    context = multiprocessing.get_context("spawn")
    queues = {name: context.Queue() for name in ("起始數據", "get_receipt", "end")}
    events = {name: context.Event() for name in ("get_receipt", "end")}
    seen = context.Queue()
    return queues, events, seen, context.Process(target=worker, args=(queues, seen))


def follows_the_frames(labels):
    """Idle, then the frames in their cycle for as many runs as the job took, then idle again."""
    busy = labels[1:-1]
    return (labels[0] == labels[-1] == IDLE and len(busy) >= 3
            and busy == [FRAMES[i % 3] for i in range(len(busy))])


@pytest.mark.parametrize("setup", [thread_setup, process_setup], ids=["thread", "process"])
def test_one_job_end_to_end_on_the_real_timer(home, setup):
    queues, events, seen, runner = setup()
    runner.start()
    labels = []

    def script(w):
        yield 50
        button = w.start_button
        w.type_search("TI=電池 AND NOT PA=示例")
        button.invoke()

        def note_label():
            if not labels or labels[-1] != button.cget("text"):
                labels.append(button.cget("text"))
            return labels[-1] == IDLE and w.text().endswith("完成")

        labels.append(IDLE)
        yield from w.wait_until(note_label, timeout=30)
        assert w.text() == HEADER + "A\nB\n\n完成"
        assert not w.events["get_receipt"].is_set()

    try:
        run_window(script, queues, events, timeout=60)
    finally:
        runner.join(timeout=30)
    assert not runner.is_alive()  # it took the None that closing sends on "起始數據"
    request = seen.get(timeout=5)
    assert list(request) == [*SENT_SETTINGS, "檢索指令"]
    assert request["檢索指令"] == "TI=電池 AND NOT PA=示例"
    assert follows_the_frames(labels), labels


# The poller, run directly ------------------------------------------------------------------------
# Each step of these scripts runs inside one Tk callback, so the 500 ms timer cannot interleave;
# every direct run of the poller also arms one more timer, which does no harm here.

class Shown:
    def __format__(self, spec):
        return f"formatted[{spec}]"

    def __str__(self):
        return "str"


@pytest.mark.parametrize("items, after_each_run, busy_after", [
    ([42, 2.5], ["42\n", "42\n2.5\n"], True),
    ([Shown()], ["formatted[]\n"], True),
    ([MARKER + " ", " " + MARKER, MARKER + "\n"],
     [MARKER + " \n", MARKER + " \n " + MARKER + "\n", MARKER + " \n " + MARKER + "\n" + MARKER + "\n\n"],
     True),
    ([MARKER], ["\n完成"], False),
    (["A", "B", "C"], ["A\n", "A\nB\n", "A\nB\nC\n", "A\nB\nC\n"], True),
    ([], ["", ""], True),
], ids=["numbers", "empty format spec", "almost the marker", "marker first", "one item per run",
        "empty queue"])
def test_poller_takes_one_item_per_run(home, items, after_each_run, busy_after):
    texts = []

    def script(w):
        yield 50
        w.handlers["button_event_001"]()
        for item in items:
            w.queues["get_receipt"].put(item)
        for _ in after_each_run:
            w.handlers["aa"]()
            texts.append(w.text())
        texts.append(w.events["get_receipt"].is_set())

    run_window(script)
    assert texts == [HEADER + text for text in after_each_run] + [busy_after]


@pytest.mark.parametrize("busy, label, shown, reads", [
    (True, IDLE, "輸出中.", 3),
    (True, "輸出中.", "輸出中..", 1),
    (True, "輸出中..", "輸出中...", 2),
    (True, "輸出中...", "輸出中.", 3),
    (True, "輸出中....", "輸出中.", 3),
    (True, "輸出", "輸出中.", 3),
    (False, "輸出中..", IDLE, 0),
    (False, "輸出", IDLE, 0),
])
def test_busy_animation_step(home, monkeypatch, busy, label, shown, reads):
    """One run writes one label; it reads the label afresh for each frame it compares."""
    import GUI

    calls = []

    class CountingBar(GUI.Set_Button):
        def cget(self, button_name, option):
            calls.append(("cget", button_name, option))
            return super().cget(button_name, option)

        def configure(self, button_name, **options):
            calls.append(("configure", button_name, options))
            return super().configure(button_name, **options)

    monkeypatch.setattr(GUI, "Set_Button", CountingBar)
    seen = []

    def script(w):
        yield 50
        button = w.start_button
        if busy:
            w.events["get_receipt"].set()
        button.configure(text=label)
        calls.clear()
        w.handlers["aa"]()
        seen.append(button.cget("text"))

    run_window(script)
    assert seen == [shown]
    assert calls == [("cget", IDLE, "text")] * reads + [("configure", IDLE, {"text": shown})]


def test_animation_cycles_and_the_marker_brings_the_idle_label_back(home):
    seen = []

    def script(w):
        yield 50
        button = w.start_button
        w.handlers["button_event_001"]()
        for _ in range(4):
            w.handlers["aa"]()
            seen.append(button.cget("text"))
        w.queues["get_receipt"].put(MARKER)
        w.handlers["aa"]()
        # The run that takes the marker has already stepped the animation.
        seen.append((button.cget("text"), w.events["get_receipt"].is_set()))
        w.handlers["aa"]()
        seen.append(button.cget("text"))
        button.configure(text="輸出中..")
        w.handlers["aa"]()
        seen.append(button.cget("text"))

    run_window(script)
    assert seen == ["輸出中.", "輸出中..", "輸出中...", "輸出中.", ("輸出中..", False), IDLE, IDLE]


def test_failing_button_bar_costs_only_the_animation(home, monkeypatch, caplog):
    import GUI

    class BrokenBar(GUI.Set_Button):
        def cget(self, button_name, option):
            raise KeyError(button_name)

        def configure(self, button_name, **options):
            raise KeyError(button_name)

    monkeypatch.setattr(GUI, "Set_Button", BrokenBar)

    def script(w):
        yield 50
        w.start_button.invoke()
        for item in ("A", MARKER):
            w.queues["get_receipt"].put(item)
        # Only the 500 ms timer runs the poller here: it has to keep re-arming itself.
        yield from w.wait_until(lambda: w.text().endswith("完成"))
        assert w.text() == HEADER + "A\n\n完成"
        assert w.start_button.cget("text") == IDLE

    run_window(script)
    assert [r for r in caplog.records if r.name == "korvath通用模組"] == []


# The start request -------------------------------------------------------------------------------

@pytest.mark.parametrize("command", ["TI=電池 AND NOT PA=示例", "", "  spaces kept  "])
def test_request_carries_the_settings_objects_and_the_command(home, monkeypatch, command):
    records = record_settings(monkeypatch)
    # Objects only the settings record holds, so the request can be checked by identity.
    planted = {name: [name] for name in SENT_SETTINGS}
    result = {}

    def script(w):
        yield 50
        records[0].parameters.update(planted)
        w.textbox.insert("end", "the previous job\n")
        w.type_search(command)
        w.start_button.invoke()
        result["text"] = w.text()
        result["requests"] = [w.queues["起始數據"].get_nowait() for _ in range(w.queues["起始數據"].qsize())]
        result["busy"] = w.events["get_receipt"].is_set()
        result["tags"] = (w.textbox.tag_cget("red_tag", "foreground"),
                          w.textbox.tag_cget("green_tag", "foreground"))

    run_window(script)
    (request,) = result["requests"]
    assert list(request) == [*SENT_SETTINGS, "檢索指令"]
    assert all(request[name] is planted[name] for name in SENT_SETTINGS)
    assert request["檢索指令"] == command and type(request["檢索指令"]) is str
    assert result["text"] == HEADER and result["busy"]
    assert result["tags"] == ("red", "green")


def test_two_quick_presses_send_two_requests_under_one_header(home):
    result = {}

    def script(w):
        yield 50
        w.type_search("TI=電池")
        w.start_button.invoke()
        w.type_search("PA=示例")
        w.start_button.invoke()
        result["text after presses"] = w.text()
        w.queues["get_receipt"].put(MARKER)
        w.handlers["aa"]()
        result["text after marker"] = w.text()
        result["busy"] = w.events["get_receipt"].is_set()

    w = run_window(script)
    commands = [w.queues["起始數據"].get_nowait()["檢索指令"] for _ in range(2)]
    assert commands == ["TI=電池", "PA=示例"]
    assert result == {"text after presses": HEADER, "text after marker": HEADER + "\n完成",
                      "busy": False}


# Presses that go wrong ---------------------------------------------------------------------------

class RefusingQueue(queue.Queue):
    def put(self, item, *args, **kwargs):
        raise RuntimeError("queue is closed")


def no_start_queue(queues, monkeypatch):
    del queues["起始數據"]
    return "'起始數據'"


def refusing_start_queue(queues, monkeypatch):
    queues["起始數據"] = RefusingQueue()
    return "queue is closed"


def unreadable_search_row(queues, monkeypatch):
    import GUI

    class BrokenTable(GUI.Set_Table):
        def get(self, name):
            raise LookupError("the row cannot be read")

    monkeypatch.setattr(GUI, "Set_Table", BrokenTable)
    return None


@pytest.mark.parametrize("busy_before", [False, True], ids=["no job", "job running"])
@pytest.mark.parametrize("break_it", [no_start_queue, refusing_start_queue, unreadable_search_row])
def test_press_that_sends_nothing_leaves_the_busy_flag_as_it_was(home, monkeypatch, break_it,
                                                                 busy_before):
    queues, events = thread_channels()
    break_it(queues, monkeypatch)
    seen = []

    def script(w):
        yield 50
        if busy_before:
            events["get_receipt"].set()
        w.start_button.invoke()
        seen.append(events["get_receipt"].is_set())
        queues["起始數據"] = queue.Queue()  # closing sends on it; GUI looks it up again then

    run_window(script, queues, events)
    assert seen == [busy_before]


@pytest.mark.parametrize("break_it", [no_start_queue, refusing_start_queue])
def test_failed_send_keeps_the_old_text_and_adds_a_red_line(home, monkeypatch, break_it):
    queues, events = thread_channels()
    reason = break_it(queues, monkeypatch)
    result = {}

    def script(w):
        yield 50
        box = w.textbox
        box.insert("end", "the previous job\n")
        w.start_button.invoke()
        result["text"] = w.text()
        result["red"] = [str(index) for index in box.tag_ranges("red_tag")]
        result["tags of the reason"] = box.tag_names("3.0")
        result["red colour"] = box.tag_cget("red_tag", "foreground")
        queues["起始數據"] = queue.Queue()

    run_window(script, queues, events)
    assert result == {"text": "the previous job\n" + ERROR_LINE + reason + "\n",
                      "red": ["2.0", "3.0"], "tags of the reason": (), "red colour": "red"}


def no_busy_flag(events, monkeypatch):
    del events["get_receipt"]
    return KeyError


def unreadable_row(events, monkeypatch):
    unreadable_search_row(None, monkeypatch)
    return LookupError


@pytest.mark.parametrize("break_it", [no_busy_flag, unreadable_row])
def test_press_failing_before_the_send_changes_nothing_and_reaches_the_wrapper(
        home, monkeypatch, caplog, break_it):
    queues, events = thread_channels()
    error_type = break_it(events, monkeypatch)
    result = {}

    def script(w):
        yield 50
        w.textbox.insert("end", "the previous job\n")
        w.start_button.invoke()
        yield 600  # a poller run, which must not mind the broken press either
        result["text"] = w.text()
        result["label"] = w.start_button.cget("text")

    run_window(script, queues, events)
    assert result == {"text": "the previous job\n", "label": IDLE}
    assert queues["起始數據"].qsize() == 1  # only the None sent at close
    (record,) = [r for r in caplog.records if r.name == "korvath通用模組"]
    assert "button_event_001" in record.getMessage()
    assert record.exc_info[0] is error_type


# Keys --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("key", ["<Return>", "<KP_Enter>"])
def test_enter_in_the_search_row_starts_one_search_and_in_the_results_box_none(home, key):
    counts = []

    def script(w):
        yield 50
        w.type_search("TI=電池")
        entry = w.search_entry._entry
        entry.focus_force()
        yield 50
        entry.event_generate(key)
        yield 50
        counts.append(w.queues["起始數據"].qsize())
        box = w.textbox._textbox
        box.focus_force()
        yield 50
        box.event_generate(key)
        yield 50
        counts.append(w.queues["起始數據"].qsize())

    w = run_window(script)
    assert counts == [1, 1]
    assert w.queues["起始數據"].get_nowait()["檢索指令"] == "TI=電池"
