"""Drives a real main window from inside its own main loop.

`run_window(script)` calls GUI.GUI with real channel objects. When the window's main loop starts,
`script(window)` runs as a generator inside it: each number it yields lets Tk run for that many
milliseconds, and when it ends the window is closed the way a user closes it. The wrapped
handlers are recorded by name as GUI creates them, so a test can press a button or run the poller
directly instead of waiting for the 500 ms timer.
"""
import os
import queue
import threading
import time

import customtkinter
import GUI
from support import MARKER as MARKER  # the window tests take it from here
from support import descendants, xdotool, yield_until

# What each control of the window runs, by its icon file (the start button by its name). The
# notice handler deals with its own failures and is bound unwrapped.
CONTROL_HANDLERS = {
    "輸出檢索列表": "button_event_001",
    "資料夾.png": "button_event_005",
    "問號001.png": "button_event_008",
    "設定.png": "button_event_004",
    "數量.png": "button_event_009",
    "範本檔案.png": "button_event_006",
    "專利檔案.png": "button_event_007",
    "清除.png": "button_event_003",
    "版權宣告圖示.png": "button_event_003_B",
}
UNWRAPPED_CONTROLS = {"版權宣告圖示.png"}


def thread_channels():
    queues = {"起始數據": queue.Queue(), "get_receipt": queue.Queue(), "end": queue.Queue()}
    events = {"get_receipt": threading.Event(), "end": threading.Event()}
    return queues, events


class Window:
    def __init__(self, queues, events):
        self.queues = queues
        self.events = events
        self.app = None
        self.handlers = {}
        self.result = "not returned"
        self.error = None

    # Widgets -----------------------------------------------------------------------------------
    def widgets(self, kind):
        return [w for w in descendants(self.app) if isinstance(w, kind)]

    @property
    def textbox(self):
        return self.widgets(customtkinter.CTkTextbox)[0]

    def text(self):
        return self.textbox.get("1.0", "end-1c")

    @property
    def search_entry(self):
        return self.widgets(customtkinter.CTkEntry)[0]

    @property
    def start_button(self):
        return self.button_labelled("輸出檢索列表", "輸出中.", "輸出中..", "輸出中...")

    def button_labelled(self, *labels):
        for button in self.widgets(customtkinter.CTkButton):
            if button.cget("text") in labels:
                return button
        raise LookupError(f"no button labelled {labels}")

    def type_search(self, text):
        self.search_entry.delete(0, "end")
        self.search_entry.insert(0, text)

    # Time --------------------------------------------------------------------------------------
    def wait_until(self, condition, timeout=10.0, step=20):
        """Generator: lets Tk run until condition() holds."""
        return yield_until(condition, timeout, step)


def run_window(script, queues=None, events=None, timeout=30.0, monkeypatch=None):
    """Runs GUI.GUI(queues, events) with `script` driving the window; returns the Window.

    An exception raised by the script is re-raised here, after the window has closed.
    """
    if queues is None:
        queues, events = thread_channels()
    window = Window(queues, events)
    original_mainloop = customtkinter.CTk.mainloop
    original_wrapper = GUI.try_except_log

    def recording_wrapper(handler):
        wrapped = original_wrapper(handler)
        window.handlers[getattr(handler, "__name__", repr(handler))] = wrapped
        return wrapped

    def driven_mainloop(app, *args, **kwargs):
        window.app = app
        steps = script(window)
        deadline = time.monotonic() + timeout

        def step():
            try:
                if time.monotonic() > deadline:
                    raise AssertionError("the script ran out of time")
                delay = next(steps)
            except StopIteration:
                app.destroy()
                return
            except BaseException as error:  # the test's failure, reported after the window
                window.error = error
                app.destroy()
                return
            app.after(int(delay or 0), step)

        app.after(0, step)
        original_mainloop(app, *args, **kwargs)

    customtkinter.CTk.mainloop = driven_mainloop
    GUI.try_except_log = recording_wrapper
    try:
        window.result = GUI.GUI(queues, events)
    finally:
        customtkinter.CTk.mainloop = original_mainloop
        GUI.try_except_log = original_wrapper
    if window.error is not None:
        raise window.error
    return window


def record_settings(monkeypatch):
    """Makes GUI build its settings records from a subclass that remembers them; returns the list.

    The record is a window's private state, reachable from the outside only this way.
    """
    made = []

    class RecordedParameters(GUI.Parameters):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setattr(GUI, "Parameters", RecordedParameters)
    return made


def button_key(options):
    """How a recorded button is named: its icon file, or its button name."""
    image = options.get("image_path")
    return os.path.basename(image) if image else options.get("button_name")


def record_buttons(monkeypatch, keep=lambda parent, options, button: button):
    """Makes GUI's button bar remember every button it adds, by icon file name (or button name)
    for the last window built; returns that dictionary. `keep` makes what is remembered of one
    button from its parent, its options and the button."""
    made = {}

    class RecordingButtonBar(GUI.Set_Button):
        def __init__(self):
            super().__init__()
            made.clear()

        def add_button(self, parent, **options):
            button = super().add_button(parent, **options)
            key = button_key(options)
            assert key not in made, key
            made[key] = keep(parent, options, button)
            return button

    monkeypatch.setattr(GUI, "Set_Button", RecordingButtonBar)
    return made


def box(widget):
    """A widget's rectangle on the screen: (left, top, right, bottom), right and bottom outside."""
    left, top = widget.winfo_rootx(), widget.winfo_rooty()
    return left, top, left + widget.winfo_width(), top + widget.winfo_height()


def centre(widget):
    left, top, right, bottom = box(widget)
    return (left + right) // 2, (top + bottom) // 2


def give_keyboard(app):
    """What a window manager does for a newly shown window: give it the keyboard focus. The
    focus goes to the X window that carries the title (Tk's wrapper around the root widget)."""
    titled = [window for window in xdotool("search", "--onlyvisible", "--name", "ZELQ").split()
              if xdotool("getwindowname", window).strip() == app.title()]
    assert len(titled) == 1, titled
    xdotool("windowfocus", "--sync", titled[0])
