"""Long runs of what a window does again and again: none of them may make the process grow.

Each soak runs its action once to warm up (caches, free lists, first-use imports), measures the
live objects and the traced memory, runs the same number again and measures again. What grew in
between must stay within a small fixed allowance, whatever the number of runs: an object kept on
every run exceeds it many times over in the long soaks. Closed windows and dialogs must be freed
whole, which the weak references show.
"""
import collections
import gc
import re
import sys
import tracemalloc
import weakref

import customtkinter
import pytest
from customtkinter.windows.widgets.appearance_mode.appearance_mode_tracker import (
    AppearanceModeTracker,
)
from customtkinter.windows.widgets.scaling.scaling_tracker import ScalingTracker
from window_harness import MARKER, descendants, run_window

# Growth tolerated between the end of the warm-up and the end of the second, equal phase.
OBJECT_ALLOWANCE = 20
BYTE_ALLOWANCE = 4 * 1024


# customtkinter's own memory ------------------------------------------------------------------
#
# customtkinter never forgets a window: its scaling tracker keeps every window it has seen in a
# class-level map of DPI factors, its appearance tracker keeps every root in a class-level list,
# and every CTkToplevel adds a "<Button-1>" binding on "all" whose Python callback lives as long
# as the root window. None of that is the module's; it is dropped here, for destroyed windows
# only, so that what is measured is what the module itself keeps.

_FOCUS_COMMAND = re.compile(r"\[(\S+set_focus) ")


def focus_bindings(app):
    return set(_FOCUS_COMMAND.findall(app.tk.call("bind", "all", "<Button-1>")))


def forget_closed_windows(app=None, keep_bindings=()):
    # Built anew rather than thinned out: a dict keeps the table it grew to, so the size of these
    # two would depend on how many windows earlier tests left in them.
    live = ScalingTracker.window_widgets_dict  # only a destroyed window has left it
    ScalingTracker.window_dpi_scaling_dict = {
        window: factor for window, factor in ScalingTracker.window_dpi_scaling_dict.items()
        if window in live}
    AppearanceModeTracker.app_list = [root for root in AppearanceModeTracker.app_list if root in live]
    if not AppearanceModeTracker.app_list:
        AppearanceModeTracker.update_loop_running = False  # its timer died with its root
    if app is not None:
        dropped = focus_bindings(app) - set(keep_bindings)
        lines = app.tk.call("bind", "all", "<Button-1>").split("\n")
        kept = [line for line in lines if not set(_FOCUS_COMMAND.findall(line)) & dropped]
        app.tk.call("bind", "all", "<Button-1>", "\n".join(kept))
        for name in dropped:
            app.deletecommand(name)  # also off the root's list of commands to delete at its end


# Measuring -----------------------------------------------------------------------------------

@pytest.fixture
def traced():
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    yield
    if started:
        tracemalloc.stop()


def settle():
    """Collects until nothing more goes: a collection untracks a tuple only once its items are
    untracked, so nested tuples (a tracemalloc snapshot is full of them) take several. The type
    attribute cache keeps a reference to the last names looked up; it is emptied too."""
    sys._clear_type_cache()
    count = None
    while count != len(gc.get_objects()):
        count = len(gc.get_objects())
        gc.collect()
    return count


def live_types():
    counts = collections.Counter()
    for item in gc.get_objects():
        counts[type(item).__qualname__] += 1
    return counts


class Baseline:
    """Live objects and traced memory now; the details are kept to explain a failure."""

    def __init__(self):
        settle()
        # Taken before the counts, so that they are part of both measurements.
        self.types = live_types()
        self.snapshot = tracemalloc.take_snapshot()
        self.objects = settle()
        self.traced = tracemalloc.get_traced_memory()[0]

    def growth(self, label):
        objects = settle() - self.objects
        traced = tracemalloc.get_traced_memory()[0] - self.traced
        print(f"{label}: {objects:+d} objects, {traced:+d} bytes traced")
        if objects <= OBJECT_ALLOWANCE and traced <= BYTE_ALLOWANCE:
            return None
        types = live_types()
        types.subtract(self.types)
        lines = tracemalloc.take_snapshot().compare_to(self.snapshot, "lineno")[:8]
        return (f"{label} grew by {objects} objects and {traced} bytes; new objects by type: "
                f"{[(t, n) for t, n in types.most_common(8) if n > 0]}; traced growth by line:\n"
                + "\n".join(str(line) for line in lines))


def soak(label, action, runs):
    """Runs action(runs // 2) to warm up and again to measure; the failure message, or None."""
    action(runs // 2)
    baseline = Baseline()
    action(runs // 2)
    return baseline.growth(label)


# The actions ---------------------------------------------------------------------------------

class Timers:
    """The poller re-arms itself with app.after on every run. Run directly, each run's re-arm is
    cancelled at once through Tk, so that only the window's own chain of runs stays pending; the
    real after and after_cancel still do the work."""

    def __init__(self, app):
        self.app = app
        self.armed = []
        self._after = app.after

    def __enter__(self):
        def after(ms, func=None, *args):
            timer = self._after(ms, func, *args)
            self.armed.append((ms, func, timer))
            return timer
        self.app.after = after
        return self

    def __exit__(self, *exc):
        del self.app.after

    def cancel_the_one_rearm(self, poller):
        assert [(ms, func) for ms, func, _ in self.armed] == [(500, poller)]
        self.app.after_cancel(self.armed.pop()[2])


def widgets_in(parent, kind):
    return [widget for widget in descendants(parent) if isinstance(widget, kind)]


def pending_timers(app):
    return len(app.tk.splitlist(app.tk.call("after", "info")))


def poller_runs(w):
    """Cycles of ten runs: a job of three items and the marker, then six idle runs."""
    poller = w.handlers["aa"]

    def runs(count):
        with Timers(w.app) as timers:
            for run in range(count):
                if run % 10 == 0:
                    w.events["get_receipt"].set()
                    for item in (f"TW{run}A", run, f"TW{run}B", MARKER):
                        w.queues["get_receipt"].put(item)
                poller()
                timers.cancel_the_one_rearm(poller)
        assert w.text().count("完成") == count // 10
        assert w.start_button.cget("text") == "輸出檢索列表"
        assert w.queues["get_receipt"].empty() and not w.events["get_receipt"].is_set()
        w.textbox.delete("1.0", "end")
    return runs


def start_presses(w):
    w.type_search("TI=電池")
    button = w.start_button

    def presses(count):
        for _ in range(count):
            button.invoke()
            assert w.queues["起始數據"].get_nowait()["檢索指令"] == "TI=電池"
        assert w.queues["起始數據"].empty()
        assert w.text() == "檢索專利如下:\n\n"
        w.events["get_receipt"].clear()
    return presses


def dialog_confirmations(handler, typed, key, stored):
    def make(w, closed):
        bindings = focus_bindings(w.app)

        def confirmations(count):
            dialogs = []
            for _ in range(count):
                before = set(w.app.winfo_children())
                w.handlers[handler]()
                dialog, = [child for child in w.app.winfo_children() if child not in before]
                entry, = widgets_in(dialog, customtkinter.CTkEntry)
                entry.insert(0, typed)
                confirm, = [b for b in widgets_in(dialog, customtkinter.CTkButton)
                            if b.cget("text") == "確認"]
                confirm.invoke()
                dialogs.append(weakref.ref(dialog))
                dialog.destroy()
                del dialog, entry, confirm
            forget_closed_windows(w.app, bindings)
            settle()
            assert [ref for ref in dialogs if ref() is not None] == [], "closed dialogs live on"
            closed.append(len(dialogs))
            # The confirmations took effect: the next start request carries the setting.
            w.start_button.invoke()
            assert w.queues["起始數據"].get_nowait()[key] == stored
            w.events["get_receipt"].clear()
        return confirmations
    return make


SOAKS = {
    "poller": (lambda w, closed: poller_runs(w), 10_000),
    "start button": (lambda w, closed: start_presses(w), 1_000),
    "font dialog": (dialog_confirmations("button_event_004", "150", "文字大小比例", 1.5), 200),
    "count dialog": (dialog_confirmations("button_event_009", "7", "分析最接近專利數量", 7), 200),
}


@pytest.mark.parametrize("name", SOAKS)
def test_repeated_action_does_not_grow_the_process(home, traced, name):
    make_action, runs = SOAKS[name]
    outcome = {}
    closed = []  # dialogs seen closed and freed, per phase

    def script(w):
        yield 50
        timers = pending_timers(w.app)
        outcome["growth"] = soak(name, make_action(w, closed), runs)
        assert pending_timers(w.app) == timers  # the window's own poller chain, nothing more
        outcome["app"] = weakref.ref(w.app)
        yield 0

    w = run_window(script, timeout=120)
    del w
    forget_closed_windows()
    settle()
    assert outcome["growth"] is None, outcome["growth"]
    assert outcome["app"]() is None, "the closed window is still alive"
    assert sum(closed) == (runs if "dialog" in name else 0)


def test_gui_called_twenty_times_in_one_process(home, traced):
    refs = {"closed": 0}

    def script(w):
        yield 20
        w.start_button.invoke()
        assert w.queues["起始數據"].get_nowait()["檢索指令"] == ""
        w.queues["get_receipt"].put("TW001")
        w.queues["get_receipt"].put(MARKER)
        w.handlers["aa"]()
        w.handlers["aa"]()
        before = set(w.app.winfo_children())
        w.handlers["button_event_009"]()
        dialog, = [child for child in w.app.winfo_children() if child not in before]
        refs["app"], refs["dialog"] = weakref.ref(w.app), weakref.ref(dialog)
        assert w.text() == "檢索專利如下:\n\nTW001\n\n完成"
        yield 20  # the dialog is left open: closing the window takes it along

    def windows(count):
        for _ in range(count):
            w = run_window(script)
            assert w.result is None
            assert [w.queues["end"].get_nowait(), w.queues["起始數據"].get_nowait()] == [None, None]
            del w
            forget_closed_windows()
            settle()
            assert refs["app"]() is None and refs["dialog"]() is None, "a closed window lives on"
            refs["closed"] += 1

    growth = soak("GUI called again", windows, 20)
    assert refs["closed"] == 20
    assert growth is None, growth
