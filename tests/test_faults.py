"""Faults from outside the module: channels, widgets and the common module misbehaving.

Every case says which failure policy it meets:
- silent: the poller's two guarded steps take every exception, even an interrupt, and the next
  step or run goes on;
- red line: the start handler's guarded block writes the error into the results box, but takes
  only the Exception family;
- wrapper: whatever a handler lets out goes to its try_except_log wrapper, which logs the
  Exception family and lets anything else on (to Tk, or to a test that called it directly);
- host: an unguarded step of GUI itself ends GUI with the error.
None of them may crash the interpreter. The cases whose C++ error paths have no window around
them to absorb a fault, or that leave a half-built window behind, run in a child interpreter.
"""
import contextlib
import json
import queue
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from window_harness import MARKER, run_window, thread_channels

IDLE = "輸出檢索列表"
TESTS = Path(__file__).resolve().parent


class Interrupt(KeyboardInterrupt):
    """Stands for Ctrl+C arriving inside a channel or widget call."""


class Exit(SystemExit):
    """Stands for a host callback that ends the program."""


class Raising:
    """A channel whose every operation raises a new `error`."""

    def __init__(self, error):
        self.error = error
        self.calls = []

    def __getattr__(self, name):
        def operation(*args):
            self.calls.append(name)
            raise self.error(f"{name} refused")
        return operation


class EqualTo:
    """A value whose == answers `answer`, or raises it when it is an exception class."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        if isinstance(self.answer, type) and issubclass(self.answer, BaseException):
            raise self.answer("no comparison")
        return self.answer

    __hash__ = object.__hash__


class TruthRaises:
    def __bool__(self):
        raise ValueError("no truth value")


class FlagAnswering(threading.Event):
    """A busy flag whose is_set answers `value`."""

    def __init__(self, value):
        super().__init__()
        self.value = value

    def is_set(self):
        return self.value


class Formatting:
    """A display item whose formatting does `how`."""

    def __init__(self, how):
        self.how = how

    def __format__(self, spec):
        return self.how()


class FlakyQueue(queue.Queue):
    """A queue whose empty() raises on every other call."""

    def __init__(self):
        super().__init__()
        self.empty_calls = 0
        self.get_calls = 0

    def empty(self):
        self.empty_calls += 1
        if self.empty_calls % 2:
            raise OSError("empty() refused this time")
        return super().empty()

    def get(self, *args, **kwargs):
        self.get_calls += 1
        return super().get(*args, **kwargs)


def raise_(error):
    def raising(*args, **kwargs):
        raise error("refused")
    return raising


def channels(**replaced):
    """Thread channels with some replaced: queue_receipt, flag, queue_start."""
    queues, events = thread_channels()
    if "queue_receipt" in replaced:
        queues["get_receipt"] = replaced["queue_receipt"]
    if "queue_start" in replaced:
        queues["起始數據"] = replaced["queue_start"]
    if "flag" in replaced:
        events["get_receipt"] = replaced["flag"]
    return queues, events


@contextlib.contextmanager
def rearms_of(app):
    """The poller's re-arms while the block runs, recorded and cancelled through Tk at once, so
    that a poller run directly never fires again on its own."""
    made = []
    real_after = app.after

    def after(ms, func=None, *args):
        made.append((ms, func))
        app.after_cancel(real_after(ms, func, *args))
    app.after = after
    try:
        yield made
    finally:
        del app.after


def wrapper_log(caplog):
    return [r for r in caplog.records if r.name == "korvath通用模組"]


def poll(w, runs=1, label="XYZ"):
    """Runs the poller `runs` times with the animated button showing `label`; what it left."""
    button = w.start_button
    button.configure(text=label)
    with rearms_of(w.app) as rearms:
        for _ in range(runs):
            assert w.handlers["aa"]() is None
    return {"label": button.cget("text"), "text": w.text(), "rearms": rearms,
            "poller": w.handlers["aa"]}


# Poller: silent guards ---------------------------------------------------------------------

IS_SET_ANSWERS = [
    # (is_set answers, label written): compared with == to True, then to False.
    pytest.param(True, "輸出中.", id="True"),
    pytest.param(1, "輸出中.", id="1 equals True"),
    pytest.param(False, IDLE, id="False"),
    pytest.param(0.0, IDLE, id="0.0 equals False"),
    pytest.param(None, "XYZ", id="None equals neither"),
    pytest.param("yes", "XYZ", id="a string equals neither"),
    pytest.param(EqualTo("truthy"), "輸出中.", id="== answers a truthy non-bool"),
    pytest.param(EqualTo(NotImplemented), "XYZ", id="== answers NotImplemented"),
    pytest.param(EqualTo(TruthRaises()), "XYZ", id="== answers what has no truth value"),
    pytest.param(EqualTo(ValueError), "XYZ", id="== raises"),
    pytest.param(EqualTo(Interrupt), "XYZ", id="== raises an interrupt"),
]


@pytest.mark.parametrize("answer, label", IS_SET_ANSWERS)
def test_poller_busy_flag_answers_odd_values(home, caplog, answer, label):
    """silent: only the busy display is cut short; the item step and the re-arm still run."""
    seen = {}

    def script(w):
        yield 20
        w.queues["get_receipt"].put("TW1")
        seen.update(poll(w))

    run_window(script, *channels(flag=FlagAnswering(answer)))
    assert seen["label"] == label
    assert seen["text"] == "TW1\n"
    assert seen["rearms"] == [(500, seen["poller"])]
    assert wrapper_log(caplog) == []


@pytest.mark.parametrize("error", [OSError, Interrupt, Exit])
def test_poller_with_channels_that_all_raise(home, caplog, error):
    """silent: both steps end at their first channel call, every run, and the poller re-arms;
    closing then fails at the close signals (host) with the channel's error."""
    flag, receipt = Raising(error), Raising(error)
    queues, events = channels(flag=flag, queue_receipt=receipt)
    queues["end"] = events["end"] = queues["起始數據"] = Raising(ValueError)
    seen = {}

    def script(w):
        yield 20
        seen.update(poll(w, runs=3))

    with pytest.raises(ValueError, match="put refused"):
        run_window(script, queues, events)
    assert seen["label"] == "XYZ" and seen["text"] == ""
    assert len(seen["rearms"]) == 3
    assert flag.calls == ["is_set"] * 3 and receipt.calls == ["empty"] * 3
    assert wrapper_log(caplog) == []


def test_poller_empty_raising_every_other_time_loses_no_item(home, caplog):
    """silent: a run whose empty() raises takes nothing; the items come one run later."""
    receipt = FlakyQueue()
    seen = {}

    def script(w):
        yield 20
        for item in ("TW1", "TW2"):
            receipt.put(item)
        seen.update(poll(w, runs=4))

    run_window(script, *channels(queue_receipt=receipt))
    assert seen["text"] == "TW1\nTW2\n"
    assert receipt.get_calls == 2 and receipt.empty_calls == 4
    assert len(seen["rearms"]) == 4
    assert wrapper_log(caplog) == []


BAD_ITEMS = [
    pytest.param(Formatting(raise_(ValueError)), id="__format__ raises"),
    pytest.param(Formatting(lambda: 42), id="__format__ returns a non-str"),
    pytest.param(Formatting(raise_(Interrupt)), id="__format__ raises an interrupt"),
    pytest.param(Formatting(raise_(Exit)), id="__format__ raises SystemExit"),
    pytest.param(EqualTo(RuntimeError), id="comparing with the marker raises"),
    pytest.param(EqualTo(TruthRaises()), id="comparing with the marker has no truth value"),
]


@pytest.mark.parametrize("item", BAD_ITEMS)
def test_poller_item_that_cannot_be_shown_is_dropped(home, caplog, item):
    """silent: the item taken is lost, the run goes on to re-arm, the next run shows the next
    item and a later marker still ends the job."""
    seen = {}

    def script(w):
        yield 20
        w.events["get_receipt"].set()
        for queued in (item, "TW2", MARKER):
            w.queues["get_receipt"].put(queued)
        seen.update(poll(w, runs=4, label=IDLE))
        seen["busy"] = w.events["get_receipt"].is_set()

    run_window(script)
    assert seen["text"] == "TW2\n\n完成"
    assert not seen["busy"] and seen["label"] == IDLE
    assert len(seen["rearms"]) == 4
    assert wrapper_log(caplog) == []


WIDGET_FAULTS = [
    # (what is made to fail, error, label after the run, text after the run)
    pytest.param("insert", Exit, "輸出中.", "", id="text box insert raises SystemExit"),
    pytest.param("insert", Interrupt, "輸出中.", "", id="text box insert raises an interrupt"),
    pytest.param("configure", Interrupt, "XYZ", "TW1\n", id="button configure raises an interrupt"),
    pytest.param("cget", OSError, "XYZ", "TW1\n", id="button cget raises"),
]


@pytest.mark.parametrize("call, error, label, text", WIDGET_FAULTS)
def test_poller_widget_call_raising(home, caplog, call, error, label, text):
    """silent: a widget call that raises, even an interrupt, ends only its own step."""
    seen = {}

    def script(w):
        yield 20
        button = w.start_button
        button.configure(text="XYZ")
        target = w.textbox if call == "insert" else button
        setattr(target, call, raise_(error))
        w.events["get_receipt"].set()
        w.queues["get_receipt"].put("TW1")
        with rearms_of(w.app) as rearms:
            w.handlers["aa"]()
        delattr(target, call)
        seen.update(label=button.cget("text"), text=w.text(), rearms=rearms)

    run_window(script)
    assert (seen["label"], seen["text"]) == (label, text)
    assert len(seen["rearms"]) == 1
    assert wrapper_log(caplog) == []


def test_poller_rearm_failing_ends_polling_through_the_wrapper(home, caplog):
    """wrapper: the re-arm is not guarded; the wrapper logs it and the chain ends."""
    seen = {}

    def script(w):
        yield 20
        w.queues["get_receipt"].put("TW1")
        w.app.after = raise_(RuntimeError)
        seen["result"] = w.handlers["aa"]()
        del w.app.after
        seen["text"] = w.text()

    run_window(script)
    assert seen == {"result": None, "text": "TW1\n"}
    records = wrapper_log(caplog)
    assert len(records) == 1 and records[0].exc_info[0] is RuntimeError


def test_poller_rearm_interrupted_goes_past_the_wrapper(home, caplog):
    """wrapper: an interrupt in the re-arm is not the wrapper's to take; it leaves the poller
    after both guarded steps have done their work."""
    seen = {}

    def script(w):
        yield 20
        w.queues["get_receipt"].put("TW1")
        w.app.after = raise_(Interrupt)
        with pytest.raises(Interrupt):
            w.handlers["aa"]()
        del w.app.after
        seen["text"] = w.text()

    run_window(script)
    assert seen["text"] == "TW1\n"
    assert wrapper_log(caplog) == []


# Start handler: red line for the Exception family, the rest goes on ----------------------------

ERROR_LINE = "button_event_001函數出現錯誤"


def press(w):
    w.textbox.insert("end", "old\n")
    w.type_search("TI=電池")
    return w.handlers["button_event_001"]()


@pytest.mark.parametrize("queue_start, message", [
    pytest.param(Raising(OSError), "put refused", id="put raises"),
    pytest.param(None, "'起始數據'", id="no start queue at all"),
])
def test_start_put_failing_writes_the_red_line(home, caplog, queue_start, message):
    """red line: the old text stays, the error line in red and the error's text below it."""
    queues, events = thread_channels()
    if queue_start is None:
        del queues["起始數據"]
    else:
        queues["起始數據"] = queue_start
    seen = {}

    def script(w):
        yield 20
        seen["result"] = press(w)
        seen["text"] = w.text()
        seen["red"] = [str(index) for index in w.textbox.tag_ranges("red_tag")]
        seen["colour"] = w.textbox.tag_cget("red_tag", "foreground")
        queues["起始數據"] = queue.Queue()  # so that the window can close

    run_window(script, queues, events)
    assert seen["result"] is None
    assert seen["text"] == f"old\n{ERROR_LINE}\n{message}\n"
    assert seen["red"] == ["2.0", "3.0"] and seen["colour"] == "red"
    assert wrapper_log(caplog) == []


class _Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text for this error")


def test_start_error_without_text_goes_to_the_wrapper(home, caplog):
    """red line, then wrapper: the error line is written, its text cannot be; the handler ends
    there and the tag set-up does not run."""
    queues, events = channels(queue_start=Raising(_Unprintable))
    seen = {}

    def script(w):
        yield 20
        seen["result"] = press(w)
        seen["text"] = w.text()
        seen["colour"] = w.textbox.tag_cget("red_tag", "foreground")
        queues["起始數據"] = queue.Queue()

    run_window(script, queues, events)
    assert seen["result"] is None
    assert seen["text"] == f"old\n{ERROR_LINE}\n"
    assert seen["colour"] == ""  # the line carries the tag, but no colour was set up
    records = wrapper_log(caplog)
    assert len(records) == 1 and records[0].exc_info[0] is ValueError


BEYOND_THE_GUARD = [
    # (which call fails, with what, was the request sent, text left)
    pytest.param("put", Interrupt, False, "old\n", id="put interrupted"),
    pytest.param("put", Exit, False, "old\n", id="put raises SystemExit"),
    pytest.param("delete", Interrupt, True, "old\n", id="emptying the box interrupted"),
    pytest.param("insert", Exit, True, "", id="writing the header raises SystemExit"),
]


@pytest.mark.parametrize("call, error, sent, text", BEYOND_THE_GUARD)
def test_start_interrupt_is_not_taken_by_the_red_line(home, caplog, call, error, sent, text):
    """red line takes only the Exception family; wrapper lets the rest out: the press ends with
    the interrupt, no red line, no tag set-up; the busy flag stays raised only if the request
    went out."""
    queues, events = thread_channels()
    seen = {}

    def script(w):
        yield 20
        w.textbox.insert("end", "old\n")
        if call == "put":
            queues["起始數據"] = Raising(error)
        else:
            setattr(w.textbox, call, raise_(error))
        with pytest.raises(error):
            w.handlers["button_event_001"]()
        if call != "put":
            delattr(w.textbox, call)
        queues["起始數據"], start = queue.Queue(), queues["起始數據"]
        seen.update(text=w.text(), tags=w.textbox.tag_names(), busy=events["get_receipt"].is_set(),
                    sent=isinstance(start, queue.Queue) and not start.empty())

    run_window(script, queues, events)
    assert seen["text"] == text
    assert "red_tag" not in seen["tags"]
    assert seen["busy"] is sent and seen["sent"] is sent
    assert wrapper_log(caplog) == []


@pytest.mark.parametrize("error", [OSError, Interrupt])
def test_start_with_a_busy_flag_that_raises(home, caplog, error):
    """wrapper: the busy flag is not guarded; the press ends at once, nothing is sent or shown,
    and only the Exception family is logged."""
    queues, events = channels(flag=Raising(error))
    seen = {}

    def script(w):
        yield 20
        w.textbox.insert("end", "old\n")
        if error is Interrupt:
            with pytest.raises(Interrupt):
                w.handlers["button_event_001"]()
        else:
            assert w.handlers["button_event_001"]() is None
        seen.update(text=w.text(), sent=not queues["起始數據"].empty())

    run_window(script, queues, events)
    assert seen == {"text": "old\n", "sent": False}
    logged = [r.exc_info[0] for r in wrapper_log(caplog)]
    assert logged == ([] if error is Interrupt else [OSError])


# In a child interpreter ----------------------------------------------------------------------

CHILD_PRELUDE = """
import gc, json, queue, sys, threading, tkinter, weakref
import customtkinter
import GUI
import window_harness
from window_harness import MARKER, run_window, thread_channels
from test_soak import forget_closed_windows, settle

outcome = {}

def freed(ref):
    # customtkinter's registries aside, nothing may keep a window that has been destroyed.
    forget_closed_windows()
    settle()
    return ref() is None

def signals(queues, events):
    return [queues["end"].qsize(), events["end"].is_set(), queues["起始數據"].qsize()]
"""


def run_child(tmp_path, env, body, timeout=120):
    script = tmp_path / "child.py"
    script.write_text(CHILD_PRELUDE + textwrap.dedent(body)
                      + "\nprint('OUTCOME ' + json.dumps(outcome, ensure_ascii=False))\n",
                      encoding="utf-8")
    env = dict(env, PYTHONPATH=str(TESTS), PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout)
    assert proc.returncode == 0, f"child ended with {proc.returncode}:\n{proc.stderr[-3000:]}"
    lines = [line for line in proc.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert len(lines) == 1, proc.stdout + proc.stderr
    return json.loads(lines[0][len("OUTCOME "):]), proc.stderr


def test_gui_with_none_for_both_dictionaries(tmp_path, subprocess_env):
    """host: GUI uses the dictionaries only in handlers and at the close, so the window opens
    and runs; a press goes to the wrapper, the poller stays silent, and closing raises the
    TypeError of the first close signal. The window is freed all the same."""
    outcome, stderr = run_child(tmp_path, subprocess_env, """
        window_harness.thread_channels = lambda: (None, None)
        refs = {}

        def script(w):
            yield 20
            refs["app"] = weakref.ref(w.app)
            w.start_button.invoke()
            w.handlers["aa"]()
            outcome["text"] = w.text()
            outcome["label"] = w.start_button.cget("text")

        try:
            run_window(script)
        except TypeError as error:
            outcome["error"] = str(error)
        outcome["freed"] = freed(refs["app"])
    """)
    assert outcome == {"text": "", "label": IDLE,
                       "error": "'NoneType' object is not subscriptable", "freed": True}
    # The press reached the wrapper, which logged the same TypeError.
    assert "'NoneType' object is not subscriptable" in stderr and "button_event_001" in stderr


COMMON_FAULTS = {
    "Set_Table cannot be made": """
        class Refusing:
            def __init__(self, *args):
                raise RuntimeError("no table")
        GUI.Set_Table = Refusing
    """,
    "Set_Table cannot add the search row": """
        class Refusing(GUI.Set_Table):
            def add_entry_name(self, name):
                raise RuntimeError("no table")
        GUI.Set_Table = Refusing
    """,
    "Set_Table is gone": """
        del GUI.Set_Table
    """,
    "Set_Button cannot be made": """
        class Refusing:
            def __init__(self):
                raise RuntimeError("no bar")
        GUI.Set_Button = Refusing
    """,
    "add_button fails at the folder icon": """
        class Refusing(GUI.Set_Button):
            def add_button(self, parent, **options):
                if "image_path" in options:
                    raise OSError("cannot identify image file")
                return super().add_button(parent, **options)
        GUI.Set_Button = Refusing
    """,
    "try_except_log fails": """
        def refusing(handler):
            raise RuntimeError("no wrapper")
        GUI.try_except_log = refusing
    """,
    "try_except_log fails for the poller only": """
        real_wrapper = GUI.try_except_log
        def refusing(handler):
            if handler.__name__ == "aa":
                raise RuntimeError("no wrapper")
            return real_wrapper(handler)
        GUI.try_except_log = refusing
    """,
}

COMMON_ERRORS = {
    "Set_Table cannot be made": ("RuntimeError", "no table", True),
    "Set_Table cannot add the search row": ("RuntimeError", "no table", True),
    "Set_Table is gone": ("NameError", "name 'Set_Table' is not defined", True),
    "Set_Button cannot be made": ("RuntimeError", "no bar", False),
    "add_button fails at the folder icon": ("OSError", "cannot identify image file", True),
    "try_except_log fails": ("RuntimeError", "no wrapper", True),
    "try_except_log fails for the poller only": ("RuntimeError", "no wrapper", True),
}


@pytest.mark.parametrize("fault", COMMON_FAULTS)
def test_common_module_failing_ends_gui_with_its_error(tmp_path, subprocess_env, fault):
    """host: a call into the common module is an unguarded step of GUI: its error reaches the
    caller, the main loop is never entered and no close signal is sent. What GUI had built
    stays on screen (GUI never destroys it), and once the host destroys it nothing of the
    module keeps it alive."""
    outcome, _ = run_child(tmp_path, subprocess_env, COMMON_FAULTS[fault] + """
        loops = []
        customtkinter.CTk.mainloop = lambda app, *args: loops.append(app)
        queues, events = thread_channels()
        try:
            GUI.GUI(queues, events)
        except Exception as error:
            outcome["error"] = [type(error).__name__, str(error)]
        outcome["main loop"] = len(loops)
        outcome["signals"] = signals(queues, events)
        root = tkinter._default_root
        outcome["window"] = root is not None
        if root is not None:
            ref = weakref.ref(root)
            root.destroy()
            del root
            outcome["freed"] = freed(ref)
    """)
    kind, message, window = COMMON_ERRORS[fault]
    assert outcome["error"] == [kind, message]
    assert outcome["main loop"] == 0 and outcome["signals"] == [0, False, 0]
    assert outcome["window"] is window
    assert outcome.get("freed", True) is True


def test_system_exit_from_a_handler_run_by_tk_ends_gui(tmp_path, subprocess_env):
    """wrapper lets a SystemExit on; Tk ends the main loop with it, and GUI, its main loop being
    an unguarded step, ends with it too (host): no close signal. The window is freed once the
    host destroys it."""
    outcome, _ = run_child(tmp_path, subprocess_env, """
        class Exit(SystemExit):
            pass

        class ExitingFlag(threading.Event):
            def set(self):
                raise Exit(3)

        queues, events = thread_channels()
        events["get_receipt"] = ExitingFlag()
        refs = {}

        def script(w):
            yield 20
            refs["app"] = weakref.ref(w.app)
            w.app.after(0, w.handlers["button_event_001"])
            yield 300
            outcome["main loop went on"] = True

        try:
            run_window(script, queues, events)
        except SystemExit as error:
            outcome["error"] = [type(error).__name__, error.code]
        outcome["signals"] = signals(queues, events)
        outcome["request sent"] = not queues["起始數據"].empty()
        app = refs["app"]()
        app.destroy()
        del app
        outcome["freed"] = freed(refs["app"])
    """)
    assert outcome == {"error": ["Exit", 3], "signals": [0, False, 0], "request sent": False,
                       "freed": True}


def test_interrupt_from_a_handler_run_by_tk_is_reported_by_tk(tmp_path, subprocess_env):
    """wrapper lets an interrupt on; Tk reports it as a failed callback and the window goes on,
    so the next press works and closing sends the close signals."""
    outcome, stderr = run_child(tmp_path, subprocess_env, """
        class Interrupt(KeyboardInterrupt):
            pass

        class InterruptedOnce(threading.Event):
            interrupted = False
            def set(self):
                if not self.interrupted:
                    self.interrupted = True
                    raise Interrupt("Ctrl+C")
                super().set()

        queues, events = thread_channels()
        events["get_receipt"] = InterruptedOnce()

        def script(w):
            yield 20
            w.app.after(0, w.handlers["button_event_001"])
            yield 100
            outcome["first press sent"] = not queues["起始數據"].empty()
            w.start_button.invoke()
            outcome["second press sent"] = queues["起始數據"].qsize()

        w = run_window(script, queues, events)
        outcome["result"] = w.result
        outcome["signals"] = signals(queues, events)
    """)
    assert outcome == {"first press sent": False, "second press sent": 1, "result": None,
                       "signals": [1, True, 2]}
    assert "Exception in Tkinter callback" in stderr and "Interrupt: Ctrl+C" in stderr
