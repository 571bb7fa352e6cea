"""The search job flow: the start request, the header, the busy flag, the progress poller, and
whole jobs against a worker in a thread or in a child process."""
import multiprocessing
import queue
import threading
import time
import tkinter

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
     [MARKER + " \n", MARKER + " \n " + MARKER + "\n",
      MARKER + " \n " + MARKER + "\n" + MARKER + "\n\n"],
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


@pytest.mark.parametrize("busy, label, shown", [
    (True, IDLE, "輸出中."),
    (True, "輸出中.", "輸出中.."),
    (True, "輸出中..", "輸出中..."),
    (True, "輸出中...", "輸出中."),
    (True, "輸出中....", "輸出中."),
    (True, "輸出", "輸出中."),
    (False, "輸出中..", IDLE),
    (False, "輸出", IDLE),
])
def test_busy_animation_step(home, busy, label, shown):
    """One run shows the frame after the label on the button, or the idle label with no job."""
    seen = []

    def script(w):
        yield 50
        button = w.start_button
        if busy:
            w.events["get_receipt"].set()
        button.configure(text=label)
        w.handlers["aa"]()
        seen.append(button.cget("text"))

    run_window(script)
    assert seen == [shown]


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
        start_queue = w.queues["起始數據"]
        result["requests"] = [start_queue.get_nowait() for _ in range(start_queue.qsize())]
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
        # The first job's marker ends a list the second press replaced: nothing to show.
        w.queues["get_receipt"].put(MARKER)
        w.handlers["aa"]()
        result["after the first marker"] = (w.text(), w.events["get_receipt"].is_set())
        w.queues["get_receipt"].put(MARKER)
        w.handlers["aa"]()
        result["after the second marker"] = (w.text(), w.events["get_receipt"].is_set())

    w = run_window(script)
    commands = [w.queues["起始數據"].get_nowait()["檢索指令"] for _ in range(2)]
    assert commands == ["TI=電池", "PA=示例"]
    assert result == {"text after presses": HEADER,
                      "after the first marker": (HEADER, True),
                      "after the second marker": (HEADER + "\n完成", False)}


# One job's list at a time ------------------------------------------------------------------------

def slow_worker(queues, items_per_job, pause):
    """Answers each request in turn with numbered items, one every `pause` seconds, then the
    marker; a press that comes while it works waits on "起始數據"."""
    while True:
        request = queues["起始數據"].get()
        if request is None:
            return
        for number in range(1, items_per_job + 1):
            time.sleep(pause)
            queues["get_receipt"].put(f"{request['檢索指令']}-{number}")
        time.sleep(pause)
        queues["get_receipt"].put(MARKER)


@pytest.mark.parametrize("commands", [["one", "two"], ["one", "two", "three"]],
                         ids=["two presses", "three presses"])
def test_a_new_press_replaces_the_list_of_the_jobs_still_running(home, commands):
    """Each press comes while the jobs before it still send their items; the box shows only the
    last job's list, and the busy flag and the animation last until its marker."""
    queues, events = thread_channels()
    runner = threading.Thread(target=slow_worker, args=(queues, 3, 0.3))
    runner.start()
    samples = []

    def sample(w):
        samples.append((w.text(), events["get_receipt"].is_set(), w.start_button.cget("text")))
        return samples[-1]

    def script(w):
        yield 50
        for command in commands[:-1]:
            w.type_search(command)
            w.start_button.invoke()
            # This job's first item is on screen, so it is still sending when the next press comes.
            yield from w.wait_until(lambda c=command: sample(w)[0] == HEADER + f"{c}-1\n",
                                    timeout=15)
        w.type_search(commands[-1])
        w.start_button.invoke()
        pressed_last = len(samples)
        yield from w.wait_until(lambda: sample(w)[0].endswith("完成"), timeout=30)
        yield 1200  # two more runs: the idle label comes back, and nothing else arrives
        sample(w)
        samples[:pressed_last] = []

    try:
        run_window(script, queues, events, timeout=60)
    finally:
        runner.join(timeout=30)
    last = commands[-1]
    texts = [text for text, _, _ in samples]
    assert texts[-1] == HEADER + f"{last}-1\n{last}-2\n{last}-3\n\n完成"
    # Never an item of a replaced job, never the last list out of order.
    assert all(text in (HEADER, HEADER + f"{last}-1\n", HEADER + f"{last}-1\n{last}-2\n",
                        HEADER + f"{last}-1\n{last}-2\n{last}-3\n", texts[-1])
               for text in texts), sorted(set(texts))
    # Busy and animated while the list is open; idle once 完成 is there.
    for text, busy, label in samples:
        if not text.endswith("完成"):
            assert busy and label in FRAMES, (text, busy, label)
    assert samples[-1][1:] == (False, IDLE)
    assert queues["get_receipt"].empty()


# Each case: presses, what the worker has sent by then, and after each poller run the text below
# the header (None: no press, so no header) and the busy flag.
R = "get_receipt"


@pytest.mark.parametrize("presses, sent, after_each_run", [
    (2, ["a1", "a2", MARKER, "b1", MARKER],
     [("b1\n", True), ("b1\n\n完成", False)]),
    (3, ["a1", MARKER, "b1", "b2", MARKER, "c1", MARKER],
     [("c1\n", True), ("c1\n\n完成", False)]),
    # The replaced jobs' answers are not all there yet: nothing to show, the job goes on.
    (3, ["a1", MARKER, "b1"],
     [("", True), ("", True)]),
    # A marker that no press asked for behaves as it always did; what comes after 完成 starts
    # on a line of its own.
    (0, [MARKER, "late", MARKER],
     [("\n完成", False), ("\n完成\nlate\n", False), ("\n完成\nlate\n\n完成", False)]),
    (1, [MARKER, MARKER, "late", 7],
     [("\n完成", False), ("\n完成\n完成", False), ("\n完成\n完成\nlate\n", False),
      ("\n完成\n完成\nlate\n7\n", False)]),
], ids=["two presses", "three presses", "replaced job still running", "marker with no job",
        "items after the last marker"])
def test_only_the_last_job_is_shown(home, presses, sent, after_each_run):
    seen = []

    def script(w):
        yield 50
        w.events[R].set()  # so that a marker with no job has a flag to clear
        for _ in range(presses):
            w.handlers["button_event_001"]()
        for item in sent:
            w.queues[R].put(item)
        for _ in after_each_run:
            w.handlers["aa"]()
            seen.append((w.text(), w.events[R].is_set()))

    run_window(script)
    header = HEADER if presses else ""
    assert seen == [(header + text, busy) for text, busy in after_each_run]


def test_a_run_that_fails_after_taking_the_marker_still_ends_that_job(home, monkeypatch):
    """The run that takes a marker cannot read the results box's view: that marker's line is
    lost, but its job is over, so the next press's list is shown."""
    import customtkinter

    refusals = []
    real_yview = customtkinter.CTkTextbox.yview

    def yview(self, *args):
        if refusals:
            raise tkinter.TclError(refusals.pop())
        return real_yview(self, *args)

    monkeypatch.setattr(customtkinter.CTkTextbox, "yview", yview)
    seen = []

    def script(w):
        yield 50
        w.handlers["button_event_001"]()
        w.queues[R].put(MARKER)
        refusals.append("the view cannot be read")
        w.handlers["aa"]()
        seen.append(w.text())
        w.handlers["button_event_001"]()
        for item in ("b1", MARKER):
            w.queues[R].put(item)
        for _ in range(2):
            w.handlers["aa"]()
            seen.append((w.text(), w.events[R].is_set()))

    run_window(script)
    assert seen == [HEADER, (HEADER + "b1\n", True), (HEADER + "b1\n\n完成", False)]


def test_a_press_that_sends_nothing_is_no_job_to_wait_for(home):
    queues, events = thread_channels()
    seen = []

    def script(w):
        yield 50
        w.handlers["button_event_001"]()
        queues["起始數據"] = RefusingQueue()
        w.handlers["button_event_001"]()  # red line, no request, no job
        queues["起始數據"] = queue.Queue()
        queues[R].put("a1")
        queues[R].put(MARKER)
        for _ in range(2):
            w.handlers["aa"]()
            seen.append((w.text(), events[R].is_set()))

    run_window(script, queues, events)
    assert seen == [(HEADER + ERROR_LINE + "queue is closed\na1\n", True),
                    (HEADER + ERROR_LINE + "queue is closed\na1\n\n完成", False)]


def test_a_red_line_after_the_finished_list_starts_on_its_own_line(home):
    queues, events = thread_channels()
    seen = []

    def script(w):
        yield 50
        w.handlers["button_event_001"]()
        queues[R].put(MARKER)
        w.handlers["aa"]()
        queues["起始數據"] = RefusingQueue()
        w.handlers["button_event_001"]()
        seen.append(w.text())
        queues["起始數據"] = queue.Queue()
        queues[R].put("late")
        w.handlers["aa"]()
        seen.append(w.text())

    run_window(script, queues, events)
    red = HEADER + "\n完成\n" + ERROR_LINE + "queue is closed\n"
    assert seen == [red, red + "late\n"]


def test_a_flood_from_a_replaced_job_drains_in_bounded_runs(home):
    """Unshown items go at most 200 a run; the shown job keeps one item a run."""
    queues, events = thread_channels()
    receipt = queues[R]
    texts, taken = [], []

    def script(w):
        yield 50
        w.handlers["button_event_001"]()
        w.handlers["button_event_001"]()
        for number in range(450):
            receipt.put(f"old-{number}")
        for item in (MARKER, "new-1", "new-2", MARKER):
            receipt.put(item)
        for _ in range(8):
            before = receipt.qsize()
            w.handlers["aa"]()
            taken.append(before - receipt.qsize())
            texts.append(w.text())

    run_window(script, queues, events)
    assert max(taken) <= 200, taken
    assert receipt.qsize() == 0
    # 451 unshown items take three runs at the least; then one item a run, and the list is done.
    shown_from = texts.index(HEADER + "new-1\n")
    assert shown_from >= 2
    assert texts[:shown_from] == [HEADER] * shown_from
    assert texts[shown_from:shown_from + 3] == [
        HEADER + "new-1\n", HEADER + "new-1\nnew-2\n", HEADER + "new-1\nnew-2\n\n完成"]
    assert set(texts[shown_from + 3:]) <= {HEADER + "new-1\nnew-2\n\n完成"}
    assert not events[R].is_set()


# The results box follows the list ----------------------------------------------------------------

def scroll_to_top(box):
    box.yview_moveto(0.0)


def scroll_to_end(box):
    box.yview_moveto(1.0)


@pytest.mark.parametrize("scroll, follows", [
    (None, True), (scroll_to_end, True), (scroll_to_top, False)],
    ids=["left at the end", "scrolled back to the end", "scrolled up"])
def test_new_lines_scroll_into_view_only_while_the_end_is_shown(home, scroll, follows):
    views = []

    def script(w):
        yield 50
        box = w.textbox
        w.handlers["button_event_001"]()
        for number in range(40):  # far more lines than the box shows
            w.queues[R].put(f"TW{number:03}")
            w.handlers["aa"]()
        yield 50
        views.append(box.yview())
        if scroll is not None:
            scroll(box)
            yield 50
        top_before = box.yview()[0]
        for item in ("TW100", "TW101", MARKER):
            w.queues[R].put(item)
            w.handlers["aa"]()
        yield 50
        views.append((box.yview(), top_before, box.bbox("end-1c") is not None))

    run_window(script)
    (first, last), ((top, bottom), top_before, last_line_visible) = views
    assert first > 0.0 and last == 1.0  # the first forty lines were followed
    if follows:
        assert bottom == 1.0 and top > top_before and last_line_visible
    else:
        assert top == top_before == 0.0 and bottom < 1.0 and not last_line_visible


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
