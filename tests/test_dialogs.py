"""The two "設定" dialogs, opened through their wrapped handlers in a real window.

What a dialog stores is read the way the worker sees it: through the next start request.
"""
import gc
import math
import weakref

import customtkinter
import pytest
from customtkinter.windows.widgets.scaling import ScalingTracker
from support import descendants, xdotool, yield_until
from window_harness import run_window

FONT_DIALOG = "button_event_004"
COUNT_DIALOG = "button_event_009"
FONTS = ["微軟正黑體", "標楷體", "Calibri", "新細明體", "Brush Script MT"]
RATIO, COUNT = "文字大小比例", "分析最接近專利數量"
ENGLISH, CHINESE = "英文文字字體", "中文文字字體"


# Every test here fails on a handler failure that it does not expect.
pytestmark = pytest.mark.usefixtures("handler_failures")


class Dialog:
    """One opened dialog and its controls, found by class and grid row."""

    def __init__(self, window):
        self.window = window
        widgets = list(descendants(window))
        self.entry, = [w for w in widgets if isinstance(w, customtkinter.CTkEntry)]
        menus = sorted((w for w in widgets if isinstance(w, customtkinter.CTkOptionMenu)),
                       key=lambda menu: int(menu.grid_info()["row"]))
        self.english, self.chinese = menus if menus else (None, None)
        self.button, = [w for w in widgets if isinstance(w, customtkinter.CTkButton)]
        assert self.button.cget("text") == "確認"

    @property
    def placeholder(self):
        return self.entry.cget("placeholder_text")

    def confirm(self, typed="", english=None, chinese=None):
        if typed:
            self.entry.insert(0, typed)
        if english is not None:
            self.english.set(english)
        if chinese is not None:
            self.chinese.set(chinese)
        self.button.invoke()


def dialogs(w):
    return [child for child in w.app.winfo_children() if isinstance(child, customtkinter.CTkToplevel)]


def open_dialog(w, handler):
    before = dialogs(w)
    w.handlers[handler]()
    new = [window for window in dialogs(w) if window not in before]
    assert len(new) == 1, new
    return Dialog(new[0])


def next_request(w):
    """Presses the start button and returns the request it sent."""
    w.start_button.invoke()
    return w.queues["起始數據"].get(timeout=5)


def same(value, expected):
    """Equal and of the same type (1 is not 1.0); NaN matches NaN."""
    if type(value) is not type(expected):
        return False
    return value == expected or (value != value and expected != expected)


# --- What "確認" stores --------------------------------------------------------------------

@pytest.mark.parametrize("typed, ratio", [
    ("", 1.5),  # the empty entry shows the stored ratio as its hint, so it keeps it
    ("120", 1.2),
    ("110", 1.1),
    (" 85 ", 0.85),
    ("1e2", 1.0),
    ("1_000", 10.0),
    ("１２０", 1.2),  # full-width digits, as float() reads them
    ("0", 0.0),
    ("-50", -0.5),
    ("nan", float("nan")),
    ("-Infinity", -math.inf),
    ("12,5", 1),  # not a number: the integer 1, not the float 1.0
    ("百二", 1),
    ("   ", 1),  # typed blanks are typed text, and not a number
])
def test_ratio_entry_stores_the_percentage_as_a_ratio(home, typed, ratio):
    def script(w):
        yield 50
        assert same(next_request(w)[RATIO], 1)
        open_dialog(w, FONT_DIALOG).confirm("150")
        assert same(next_request(w)[RATIO], 1.5)

        open_dialog(w, FONT_DIALOG).confirm(typed, english="Brush Script MT", chinese="新細明體")
        request = next_request(w)
        assert same(request[RATIO], ratio), request[RATIO]
        # The fonts are stored whatever became of the ratio; the count is not this dialog's.
        assert (request[ENGLISH], request[CHINESE], request[COUNT]) == ("Brush Script MT", "新細明體", 5)

    run_window(script)


@pytest.mark.parametrize("typed, count", [
    ("", 8),  # kept, as the hint showed it
    ("10", 10),
    (" 7 ", 7),
    ("+3", 3),
    ("010", 10),
    ("1_0", 10),
    ("１２", 12),
    ("-2", -2),
    ("0", 0),
    ("3.0", 1),
    ("3.5", 1),
    ("1e2", 1),
    ("五", 1),
])
def test_count_entry_stores_a_whole_number(home, typed, count):
    def script(w):
        yield 50
        assert same(next_request(w)[COUNT], 5)
        open_dialog(w, COUNT_DIALOG).confirm("8")
        assert same(next_request(w)[COUNT], 8)

        open_dialog(w, COUNT_DIALOG).confirm(typed)
        request = next_request(w)
        assert same(request[COUNT], count), request[COUNT]
        assert same(request[RATIO], 1)

    run_window(script)


@pytest.mark.parametrize("handler, typed, hint_before, hint_after", [
    (FONT_DIALOG, "120", "100", "120.0"),
    (FONT_DIALOG, "110", "100", "110.00000000000001"),
    (FONT_DIALOG, "abc", "100", "100"),
    (FONT_DIALOG, "-Infinity", "100", "-inf"),
    (COUNT_DIALOG, "10", "5", "10"),
    (COUNT_DIALOG, "", "5", "5"),
    (COUNT_DIALOG, "x", "5", "1"),
])
def test_the_hint_shows_the_stored_value(home, handler, typed, hint_before, hint_after):
    def script(w):
        yield 50
        dialog = open_dialog(w, handler)
        assert dialog.entry.get() == ""  # the hint is not text
        assert dialog.placeholder == hint_before
        dialog.confirm(typed)
        # An open dialog read the settings when it was built, and keeps its hint.
        assert dialog.placeholder == hint_before
        assert open_dialog(w, handler).placeholder == hint_after

    run_window(script)


def test_font_menus_offer_the_list_and_show_the_stored_fonts(home):
    def script(w):
        yield 50
        first = open_dialog(w, FONT_DIALOG)
        assert (first.english.get(), first.chinese.get()) == ("Calibri", "標楷體")
        assert list(first.english.cget("values")) == FONTS
        assert list(first.chinese.cget("values")) == FONTS

        # A stored font outside the list is shown as it is.
        first.confirm(english="Arial", chinese="新細明體")
        second = open_dialog(w, FONT_DIALOG)
        assert (second.english.get(), second.chinese.get()) == ("Arial", "新細明體")
        assert (first.english.get(), first.chinese.get()) == ("Arial", "新細明體")

    run_window(script)


def test_two_open_dialogs_write_the_same_settings_the_last_press_wins(home):
    def script(w):
        yield 50
        older, newer = open_dialog(w, FONT_DIALOG), open_dialog(w, FONT_DIALOG)
        older_count, newer_count = open_dialog(w, COUNT_DIALOG), open_dialog(w, COUNT_DIALOG)
        newer.confirm("140", english="微軟正黑體", chinese="新細明體")
        newer_count.confirm("4")
        older.confirm("130", english="Brush Script MT", chinese="微軟正黑體")
        older_count.confirm("3")
        request = next_request(w)
        assert (request[RATIO], request[ENGLISH], request[CHINESE], request[COUNT]) == \
            (1.3, "Brush Script MT", "微軟正黑體", 3)

        # Every press reads its dialog again.
        newer.button.invoke()
        newer_count.button.invoke()
        request = next_request(w)
        assert (request[RATIO], request[ENGLISH], request[CHINESE], request[COUNT]) == \
            (1.4, "微軟正黑體", "新細明體", 4)

    run_window(script)


# --- Keyboard -------------------------------------------------------------------------------

def press_enter_by_event(dialog, typed):
    dialog.entry.insert(0, typed)
    dialog.entry._entry.event_generate("<Return>")
    yield 0


def press_keypad_enter_by_event(dialog, typed):
    dialog.entry.insert(0, typed)
    dialog.entry._entry.event_generate("<KP_Enter>")
    yield 0


def press_enter_by_keyboard(dialog, typed):
    """Real key presses from the X server's test extension, as a keyboard sends them."""
    xdotool("type", "--delay", "0", typed)
    yield from yield_until(lambda: dialog.entry.get() == typed)
    seen = []
    dialog.entry._entry.bind("<Return>", seen.append, add="+")
    xdotool("key", "Return")
    # The entry's own binding runs before the dialog's, in the same dispatch.
    yield from yield_until(lambda: seen)
    yield 0


def open_with_the_keyboard(w, handler):
    """Opens a dialog and gives its entry the keyboard; returns the dialog."""
    dialog = open_dialog(w, handler)
    yield from yield_until(dialog.window.winfo_viewable)
    dialog.entry.focus_force()
    yield from yield_until(lambda: dialog.window.focus_get() is dialog.entry._entry)
    return dialog


@pytest.mark.parametrize("press", [press_enter_by_event, press_keypad_enter_by_event,
                                   press_enter_by_keyboard])
@pytest.mark.parametrize("handler, typed, key, stored", [
    (FONT_DIALOG, "125", RATIO, 1.25),
    (COUNT_DIALOG, "12", COUNT, 12),
])
def test_enter_in_a_dialog_confirms_it(home, press, handler, typed, key, stored):
    def script(w):
        yield 50
        dialog = yield from open_with_the_keyboard(w, handler)
        yield from press(dialog, typed)

        assert w.queues["起始數據"].empty()  # Enter here is not a search start
        assert dialog.window.winfo_exists()  # and the dialog stays open
        assert same(next_request(w)[key], stored)

    run_window(script)


# --- The window itself ------------------------------------------------------------------------

@pytest.mark.parametrize("handler, size, layout", [
    (FONT_DIALOG, "300x330", [
        ("CTkLabel", "英文字體設定", 1), ("CTkOptionMenu", "Calibri", 1),
        ("CTkLabel", "中文字體設定", 2), ("CTkOptionMenu", "標楷體", 3),
        ("CTkLabel", "文字大小比例", 4), ("CTkEntry", "100", 5), ("CTkButton", "確認", 6)]),
    (COUNT_DIALOG, "300x130", [
        ("CTkLabel", "分析最接近專利數量", 1), ("CTkEntry", "5", 2), ("CTkButton", "確認", 3)]),
])
def test_dialog_is_a_modeless_topmost_window_of_the_main_window(home, monkeypatch, handler, size, layout):
    def shown(widget):
        if isinstance(widget, customtkinter.CTkEntry):
            return widget.cget("placeholder_text")
        if isinstance(widget, customtkinter.CTkOptionMenu):
            return widget.get()
        return widget.cget("text")

    # Without a window manager on the virtual display Tk cannot read "-topmost" back reliably,
    # so the request itself is recorded.
    requested = []
    set_attributes = customtkinter.CTkToplevel.attributes

    def attributes(window, *args):
        requested.append((window, args))
        return set_attributes(window, *args)

    def script(w):
        yield 50
        with monkeypatch.context() as patch:
            patch.setattr(customtkinter.CTkToplevel, "attributes", attributes)
            dialog = open_dialog(w, handler)
        window = dialog.window
        assert requested == [(window, ("-topmost", True))]
        yield from yield_until(window.winfo_viewable)
        assert window.master is w.app
        assert window.title() == "設定"
        assert window.geometry().split("+")[0] == size
        children = window.winfo_children()
        assert [(type(c).__name__, shown(c), int(c.grid_info()["row"])) for c in children] == layout
        assert {int(c.grid_info()["column"]) for c in children} == {0}
        assert w.app.grab_current() is None
        # The main window stays usable while the dialog is open.
        w.type_search("TI=電池")
        assert next_request(w)["檢索指令"] == "TI=電池"

    run_window(script)


@pytest.mark.parametrize("handler", [FONT_DIALOG, COUNT_DIALOG])
def test_a_closed_dialog_is_freed_with_its_widgets(home, handler):
    def script(w):
        yield 50
        dialog = open_dialog(w, handler)
        dialog.confirm("7")
        window = dialog.window
        freed = [weakref.ref(widget) for widget in [window, *descendants(window)]]
        # What the window's close control does: Tk runs the window's delete protocol.
        window.tk.eval(window.protocol("WM_DELETE_WINDOW"))
        # customtkinter's scaling table keeps every window it has seen; that one is not ours.
        ScalingTracker.window_dpi_scaling_dict.pop(window, None)
        del dialog, window
        yield 50
        gc.collect()
        assert [ref() for ref in freed if ref() is not None] == []
        # The main window goes on without it.
        assert same(next_request(w)[COUNT if handler == COUNT_DIALOG else RATIO],
                    7 if handler == COUNT_DIALOG else 0.07)

    run_window(script)


def escape_by_event(dialog):
    dialog.entry._entry.event_generate("<Escape>")
    yield 0


def escape_by_keyboard(dialog):
    xdotool("key", "Escape")
    yield from yield_until(lambda: not dialog.window.winfo_exists())


@pytest.mark.parametrize("escape", [escape_by_event, escape_by_keyboard])
@pytest.mark.parametrize("handler, typed, key, kept", [
    (FONT_DIALOG, "125", RATIO, 1),
    (COUNT_DIALOG, "12", COUNT, 5),
])
def test_escape_closes_a_dialog_without_storing_anything(home, escape, handler, typed, key, kept):
    def script(w):
        yield 50
        dialog = yield from open_with_the_keyboard(w, handler)
        dialog.entry.insert(0, typed)
        if dialog.english is not None:
            dialog.english.set("Brush Script MT")
        yield from escape(dialog)

        assert not dialog.window.winfo_exists()
        assert dialogs(w) == []
        assert w.queues["起始數據"].empty()  # Escape is not a search start either
        request = next_request(w)
        assert same(request[key], kept)
        assert request[ENGLISH] == "Calibri"

    run_window(script)
