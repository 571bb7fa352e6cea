"""The main window: its root, its widgets and their places, the folders, the guarded resources,
the close signals, and what one call of GUI leaves behind."""
import contextlib
import gc
import json
import os
import queue
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import tkinter
import tkinter.filedialog
import weakref
from pathlib import Path

import customtkinter
import GUI
import pytest
from support import descendants, open_files_under, xdotool
from window_harness import (
    CONTROL_HANDLERS,
    UNWRAPPED_CONTROLS,
    box,
    centre,
    give_keyboard,
    record_buttons,
    record_settings,
    run_window,
)

TESTS = Path(__file__).resolve().parent
IDLE = "輸出檢索列表"
CLOSE_SIGNALS = [("put", "end", None), ("set", "end"), ("put", "起始數據", None)]


def pads(value):
    """A grid pad as a (before, after) pair: Tk reports an equal pair as one number."""
    return tuple(value) if isinstance(value, tuple) else (value, value)


def placement(widget):
    info = widget.grid_info()
    return {"row": info["row"], "column": info["column"], "columnspan": info["columnspan"],
            "rowspan": info["rowspan"], "padx": pads(info["padx"]), "pady": pads(info["pady"]),
            "sticky": "".join(sorted(info["sticky"]))}


def grid(row, column, columnspan=1, rowspan=1, padx=0, pady=0, sticky=""):
    return {"row": row, "column": column, "columnspan": columnspan, "rowspan": rowspan,
            "padx": pads(padx), "pady": pads(pady), "sticky": "".join(sorted(sticky))}


def only(widgets, kind):
    found = [w for w in widgets if isinstance(w, kind)]
    assert len(found) == 1, found
    return found[0]


def cell(parent, row, column, kind):
    return only(parent.grid_slaves(row=row, column=column), kind)


# The window's widgets, found by where they sit (never by creation order) -------------------------

def find_widgets(app):
    frame = customtkinter.CTkFrame
    roles = {"FF": cell(app, 0, 0, frame), "AA": cell(app, 1, 0, frame),
             "BB": cell(app, 1, 1, frame), "DD": cell(app, 2, 0, frame)}
    roles["slot 1"] = cell(roles["AA"], 0, 0, frame)
    # The search card also holds a row of tool icons; slot 5 is the frame with the search row.
    roles["slot 5"] = only([f for f in roles["slot 1"].place_slaves()
                            if any(isinstance(x, customtkinter.CTkEntry) for x in f.winfo_children())], frame)
    roles["slot 2"] = cell(roles["BB"], 0, 0, frame)
    roles["slot 4"] = cell(roles["FF"], 0, 0, frame)
    roles["slot 6"] = cell(roles["DD"], 0, 0, frame)
    roles["textbox"] = cell(roles["slot 6"], 0, 0, customtkinter.CTkTextbox)
    roles["square logo"] = cell(roles["slot 4"], 0, 0, customtkinter.CTkButton)
    roles["text logo"] = cell(roles["slot 4"], 0, 1, customtkinter.CTkButton)
    roles["title"] = cell(roles["slot 4"], 0, 2, customtkinter.CTkLabel)
    roles["start button"] = cell(roles["BB"], 0, 0, customtkinter.CTkButton)
    return roles


def widget_facts(w):
    """Plain data about every widget of the window, taken while it runs."""
    roles = find_widgets(w.app)
    handler_names = {id(h): name for name, h in w.handlers.items()}
    facts = {}
    for role, widget in roles.items():
        options = {}
        for name in ("text", "state", "width", "height", "fg_color", "corner_radius"):
            with contextlib.suppress(ValueError, tkinter.TclError):
                options[name] = widget.cget(name)
        if isinstance(widget, customtkinter.CTkButton):
            options["command"] = handler_names.get(id(widget.cget("command")))
            image = widget.cget("image")
            options["image size"] = image.cget("size") if image is not None else None
        facts[role] = {"class": type(widget).__name__, "options": options,
                       "manager": widget.winfo_manager()}
        if widget.winfo_manager() == "grid":
            facts[role]["grid"] = placement(widget)
        else:
            place = widget.place_info()
            facts[role]["place"] = (int(place["x"]), int(place["y"]))
    return roles, facts


@pytest.fixture(scope="module")
def window_facts():
    """One window, looked at once, for the table of widgets below."""
    seen = {}

    def script(w):
        yield 100
        roles, seen["widgets"] = widget_facts(w)
        app, textbox = w.app, roles["textbox"]
        scaling = customtkinter.ScalingTracker.get_widget_scaling(textbox)
        font = roles["title"].cget("font")
        header_icons = roles["FF"].grid_slaves(row=0, column=1)
        entry_row = roles["slot 5"].winfo_children()
        seen.update(
            title=app.title(), resizable=app.resizable(),
            wm_resizable=app.tk.call("wm", "resizable", app._w),
            column_weights=[app.grid_columnconfigure(c)["weight"] for c in range(3)],
            textbox_requested=(textbox.winfo_reqwidth(), textbox.winfo_reqheight()),
            textbox_scaled=(round(700 * scaling), round(300 * scaling)),
            title_font=(font.cget("family"), font.cget("size"), font.cget("weight")),
            header_icons=[(handler_of(w, b), placement(b)) for b in header_icons],
            entry_row=[(type(x).__name__, x.cget("text") if isinstance(x, customtkinter.CTkLabel) else None)
                       for x in entry_row],
            mode=customtkinter.get_appearance_mode(),
            open_resources=open_files_under(Path(GUI.__file__).parent / "格式範本"),
            logo_pictures={role: [(picture.size, picture.resize((4, 4)).mode) for picture in
                                  (roles[role].cget("image").cget("light_image"),
                                   roles[role].cget("image").cget("dark_image"))]
                           for role in ("square logo", "text logo")})

    run_window(script)
    return seen


def handler_of(w, button):
    return next(name for name, h in w.handlers.items() if h is button.cget("command"))


def test_root_window_is_titled_fixed_and_three_columns_wide(window_facts):
    assert window_facts["title"] == "ZELQ專利檢索軟體"
    # tkinter answers with Tk's integers, 0 for "not resizable".
    assert window_facts["resizable"] == (0, 0) == (False, False)
    assert window_facts["wm_resizable"] == (0, 0)
    assert window_facts["column_weights"] == [1, 1, 1]
    assert window_facts["mode"] == "Dark"


def test_text_box_requests_700_by_300_in_the_toolkit_scaling(window_facts):
    assert window_facts["textbox_requested"] == window_facts["textbox_scaled"]
    assert window_facts["widgets"]["textbox"]["options"]["corner_radius"] == 0


WIDGETS = {
    "FF": ("CTkFrame", {"fg_color": "transparent"},
           grid(0, 0, columnspan=2, padx=(10, 5), pady=(10, 5), sticky="nsew")),
    "AA": ("CTkFrame", {"fg_color": "transparent"}, grid(1, 0, padx=(10, 5), pady=(5, 0), sticky="nsew")),
    "BB": ("CTkFrame", {"fg_color": "transparent"}, grid(1, 1, padx=(0, 10), pady=(5, 0), sticky="nsew")),
    "DD": ("CTkFrame", {"fg_color": "transparent"},
           grid(2, 0, columnspan=2, padx=(10, 10), pady=(5, 10), sticky="ew")),
    "slot 1": ("CTkFrame", {"width": 395, "height": 110}, grid(0, 0, sticky="new")),
    "slot 5": ("CTkFrame", {"width": 395, "height": 110, "fg_color": "transparent"}, (10, 30)),
    "slot 2": ("CTkFrame", {"width": 300, "height": 110}, grid(0, 0, sticky="new")),
    "slot 4": ("CTkFrame", {"height": 10, "fg_color": "transparent"}, grid(0, 0, rowspan=2, sticky="nsew")),
    "slot 6": ("CTkFrame", {"height": 10, "fg_color": "transparent"}, grid(0, 0, rowspan=2, sticky="nsew")),
    "textbox": ("CTkTextbox", {"width": 700, "height": 300}, grid(0, 0, sticky="nsew")),
    "square logo": ("CTkButton", {"text": "", "state": "disabled", "width": 50, "fg_color": "transparent",
                                  "image size": (50, 50), "command": None},
                    grid(0, 0, padx=(0, 5), sticky="w")),
    "text logo": ("CTkButton", {"text": "", "state": "disabled", "width": 50, "fg_color": "transparent",
                                "image size": (120, 30), "command": None},
                  grid(0, 1, padx=(0, 15), sticky="w")),
    "title": ("CTkLabel", {"text": "ZELQ專利檢索軟體"}, grid(0, 2, sticky="nsew")),
    "start button": ("CTkButton", {"text": IDLE, "width": 140, "image size": None,
                                   "command": "button_event_001"},
                     grid(0, 0, padx=50, pady=10)),
}


@pytest.mark.parametrize("role", WIDGETS)
def test_widget_class_options_and_place(window_facts, role):
    kind, options, where = WIDGETS[role]
    seen = window_facts["widgets"][role]
    assert seen["class"] == kind
    assert {name: seen["options"].get(name) for name in options} == options
    assert seen.get("place" if isinstance(where, tuple) else "grid") == where


def test_cards_keep_the_default_colour(window_facts):
    for role in ("slot 1", "slot 2"):
        assert window_facts["widgets"][role]["options"]["fg_color"] != "transparent"


def test_title_font(window_facts):
    assert window_facts["title_font"] == ("Microsoft JhengHei", 16, "bold")


def test_search_row_is_one_labelled_entry(window_facts):
    assert window_facts["entry_row"] == [("CTkLabel", "檢索指令"), ("CTkEntry", None)]


def test_the_window_holds_no_picture_file_open_and_its_logos_stay_readable(window_facts):
    # The toolkit reads only the picture of the mode in use; the other must not keep its file.
    assert window_facts["open_resources"] == []
    assert window_facts["logo_pictures"] == {
        "square logo": [((256, 256), "RGBA"), ((256, 256), "RGBA")],
        "text logo": [((240, 60), "RGBA"), ((240, 60), "RGBA")],
    }


def test_folder_and_help_buttons_share_one_header_cell(window_facts):
    # grid_slaves lists the last one placed first: the help button stacks above the folder button.
    assert window_facts["header_icons"] == [
        ("button_event_008", grid(0, 1, padx=(78, 105))),
        ("button_event_005", grid(0, 1, padx=(178, 55))),
    ]


# Close signals -----------------------------------------------------------------------------------

class LoggedQueue:
    def __init__(self, name, log):
        self.name, self.log, self.items = name, log, queue.Queue()

    def put(self, item):
        self.log.append(("put", self.name, item))
        self.items.put(item)

    def empty(self):
        return self.items.empty()

    def get(self):
        return self.items.get()


class LoggedEvent:
    def __init__(self, name, log):
        self.name, self.log, self.flag = name, log, threading.Event()

    def set(self):
        self.log.append(("set", self.name))
        self.flag.set()

    def clear(self):
        self.log.append(("clear", self.name))
        self.flag.clear()

    def is_set(self):
        return self.flag.is_set()


def logged_channels(log):
    queues = {name: LoggedQueue(name, log) for name in ("起始數據", "get_receipt", "end")}
    events = {name: LoggedEvent(name, log) for name in ("get_receipt", "end")}
    return queues, events


@pytest.mark.parametrize("job_running", [False, True], ids=["idle", "job running"])
def test_closing_sends_the_three_signals_in_order_and_returns_none(home, job_running):
    log = []
    queues, events = logged_channels(log)
    before_close = []

    def script(w):
        yield 50
        if job_running:
            w.type_search("TI=電池")
            w.start_button.invoke()
            yield 600  # a poller run with the job still going
            assert events["get_receipt"].is_set()
        before_close.append(len(log))

    w = run_window(script, queues, events)
    assert w.result is None
    pressed, closed = log[:before_close[0]], log[before_close[0]:]
    assert [entry[:2] for entry in pressed] == (
        [("set", "get_receipt"), ("put", "起始數據")] if job_running else [])
    assert closed == CLOSE_SIGNALS


# Output folders ----------------------------------------------------------------------------------

def fresh_home(home):
    return home


def folders_already_there(home):
    working = home / "korvath" / "ZELQ專利檢索軟體"
    working.mkdir(parents=True)
    (working / "report.csv").write_text("kept")
    return home


def home_under_a_regular_file(home):
    blocker = home / "not-a-folder"
    blocker.write_text("")
    return blocker / "home"


@pytest.mark.parametrize("make_home", [fresh_home, folders_already_there, home_under_a_regular_file])
def test_output_folders_never_stop_the_window_nor_print(home, monkeypatch, capsys, make_home):
    user_home = make_home(home)
    monkeypatch.setenv("HOME", str(user_home))
    opened = []

    def script(w):
        yield 50
        opened.append((w.app.title(), w.start_button.cget("text")))

    assert run_window(script).result is None
    assert opened == [("ZELQ專利檢索軟體", IDLE)]
    assert capsys.readouterr().out == ""
    working = user_home / "korvath" / "ZELQ專利檢索軟體"
    if make_home is home_under_a_regular_file:
        assert not os.path.exists(user_home)
    else:
        assert working.is_dir()
    if make_home is folders_already_there:
        assert (working / "report.csv").read_text() == "kept"


# Missing resources, on a copy of the installed module --------------------------------------------

CHILD = '''
import json, sys, tkinter
sys.path[:0] = [{copy!r}, {tests!r}]
import customtkinter
import GUI
from window_harness import run_window
assert GUI.__file__.startswith({copy!r}), GUI.__file__

icons = []
real_iconphoto = tkinter.Wm.wm_iconphoto
def recording_iconphoto(self, default, *images):
    icons.append([default] + [[i.width(), i.height()] for i in images])
    return real_iconphoto(self, default, *images)
tkinter.Wm.iconphoto = tkinter.Wm.wm_iconphoto = recording_iconphoto

def kinds(widgets):
    return sorted(type(x).__name__ for x in widgets)

def script(w):
    yield 100
    header = w.app.grid_slaves(row=0, column=0)[0]
    logos = header.grid_slaves(row=0, column=0)[0]
    report = {{
        "logo block": {{str(x.grid_info()["column"]): type(x).__name__ for x in logos.grid_slaves()}},
        "header icons": kinds(header.grid_slaves(row=0, column=1)),
        "start": w.start_button.cget("text"),
        "entries": len(w.widgets(customtkinter.CTkEntry)),
        "textboxes": len(w.widgets(customtkinter.CTkTextbox)),
        "icons": icons,
    }}
    print("REPORT " + json.dumps(report, ensure_ascii=False))

run_window(script)
'''

FULL_BLOCK = {"0": "CTkButton", "1": "CTkButton", "2": "CTkLabel"}
LOGO_ICON = [[True, [256, 256]]]


TK_MISSING = 'couldn\'t open "{path}": no such file or directory'
PIL_MISSING = "[Errno 2] No such file or directory: '{path}'"


@pytest.mark.parametrize("missing, printed_lines, block, icons", [
    # Off Windows the icon is drawn from logo.png, so the .ico is not needed at all.
    ("logo.ico", [], FULL_BLOCK, LOGO_ICON),
    # The icon guard and the logo block each print their line, as on Windows a missing .ico
    # and a missing logo would; the block stops at its first picture.
    ("logo.png", [TK_MISSING, PIL_MISSING], {}, []),
    ("logo(僅文字).png", [PIL_MISSING], {"0": "CTkButton"}, LOGO_ICON),
])
def test_missing_picture_prints_its_lines_and_costs_the_rest_of_the_logo_block(
        tmp_path, subprocess_env, missing, printed_lines, block, icons):
    copy = tmp_path / "module"
    copy.mkdir()
    shutil.copy(GUI.__file__, copy)
    shutil.copytree(Path(GUI.__file__).parent / "格式範本", copy / "格式範本")
    (copy / "格式範本" / missing).unlink()
    script = CHILD.format(copy=str(copy), tests=str(TESTS))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120,
                          env={**subprocess_env, "PYTHONDONTWRITEBYTECODE": "1"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    report = json.loads(next(line for line in lines if line.startswith("REPORT "))[len("REPORT "):])
    printed = [line for line in lines if not line.startswith("REPORT ")]

    path = str(copy / "格式範本" / missing)
    assert printed == [line.format(path=path) for line in printed_lines]
    assert report["logo block"] == block
    assert report["icons"] == icons
    # Everything outside the block is there.
    assert report["header icons"] == ["CTkButton", "CTkButton"]
    assert (report["start"], report["entries"], report["textboxes"]) == (IDLE, 1, 1)


# The Windows branch, recorded --------------------------------------------------------------------

@pytest.mark.parametrize("icon_error", [None, 'bitmap "logo.ico" not defined'],
                         ids=["icon read", "icon unreadable"])
def test_windows_folders_and_icon_path(home, monkeypatch, capsys, icon_error):
    # customtkinter's CTk() reaches for ctypes.windll when sys.platform says win32, so the
    # platform is switched only around GUI's own steps: the folders (until the settings record
    # is made) and the icon (from after resizable until iconbitmap).
    real_platform = sys.platform
    real_mkdir, real_parameters = os.mkdir, GUI.Parameters
    real_resizable = customtkinter.CTk.resizable
    folders, bitmaps, photos = [], [], []

    def recording_mkdir(path, *args, **kwargs):
        if sys.platform != "win32":
            return real_mkdir(path, *args, **kwargs)
        folders.append(path)

    def linux_from_here():
        monkeypatch.setattr(sys, "platform", real_platform)
        return real_parameters()

    def windows_after_resizable(self, *args, **kwargs):
        answer = real_resizable(self, *args, **kwargs)
        if args or kwargs:
            monkeypatch.setattr(sys, "platform", "win32")
        return answer

    def recording_iconbitmap(self, bitmap=None, default=None):
        bitmaps.append((sys.platform, bitmap))
        monkeypatch.setattr(sys, "platform", real_platform)
        if icon_error:
            raise tkinter.TclError(icon_error)

    monkeypatch.setattr(os, "mkdir", recording_mkdir)
    monkeypatch.setattr(GUI, "Parameters", linux_from_here)
    monkeypatch.setattr(customtkinter.CTk, "resizable", windows_after_resizable)
    monkeypatch.setattr(customtkinter.CTk, "iconbitmap", recording_iconbitmap)
    monkeypatch.setattr(tkinter.Wm, "iconphoto", lambda self, *a: photos.append(a))
    monkeypatch.setattr(sys, "platform", "win32")

    def script(w):
        yield 50
        assert sys.platform == real_platform

    run_window(script)
    module_dir = os.path.dirname(os.path.abspath(GUI.__file__))
    assert folders == ["C:/korvath/", "C:/korvath/ZELQ專利檢索軟體/"]
    assert bitmaps == [("win32", module_dir + "\\格式範本\\logo.ico")]
    assert photos == []
    assert not (home / "korvath").exists()
    assert capsys.readouterr().out == (icon_error + "\n" if icon_error else "")


# One call, one window ----------------------------------------------------------------------------

def forget_in_customtkinter(app):
    """customtkinter keeps every root it has seen in two class-level tables for the rest of the
    process; take a closed one out, so that only GUI's own references could keep it alive."""
    customtkinter.AppearanceModeTracker.app_list.remove(app)
    del customtkinter.ScalingTracker.window_dpi_scaling_dict[app]


def test_second_call_starts_from_fresh_defaults_and_frees_the_first_window(home, monkeypatch):
    records = record_settings(monkeypatch)
    requests = []

    def first(w):
        yield 50
        records[0].parameters["文字大小比例"] = 3
        w.type_search("TI=電池")
        w.start_button.invoke()
        requests.append(w.queues["起始數據"].get(timeout=5))

    def second(w):
        yield 50
        w.start_button.invoke()
        requests.append(w.queues["起始數據"].get(timeout=5))

    window = run_window(first)
    first_app = weakref.ref(window.app)
    forget_in_customtkinter(window.app)
    del window
    run_window(second)
    gc.collect()

    assert first_app() is None
    assert len(records) == 2 and records[0] is not records[1]
    assert [(r["文字大小比例"], r["檢索指令"]) for r in requests] == [(3, "TI=電池"), (1, "")]


def test_handlers_run_after_the_window_closed_do_nothing(home, caplog):
    window = run_window(lambda w: iter([50]))
    queues, events = window.queues, window.events
    sent = [queues[k].qsize() for k in ("起始數據", "end")]
    for name, handler in window.handlers.items():
        assert handler() is None, name
    assert [queues[k].qsize() for k in ("起始數據", "end")] == sent == [1, 1]
    assert not events["get_receipt"].is_set()
    assert [r for r in caplog.records if r.name == "korvath通用模組"] == []


@pytest.mark.parametrize("failing_call", [1, 2, 3], ids=["start", "folder", "help"])
def test_add_button_failure_ends_gui_before_the_main_loop(home, monkeypatch, failing_call):
    calls, roots, loops = [], [], []

    class FailingButtonBar(GUI.Set_Button):
        def add_button(self, parent, **options):
            calls.append(options)
            if len(calls) == failing_call:
                roots.append(parent.winfo_toplevel())
                raise OSError("cannot identify image file")
            return super().add_button(parent, **options)

    monkeypatch.setattr(GUI, "Set_Button", FailingButtonBar)
    monkeypatch.setattr(customtkinter.CTk, "mainloop", lambda app, *a, **k: loops.append(app))
    log = []
    queues, events = logged_channels(log)
    try:
        with pytest.raises(OSError, match="cannot identify image file"):
            GUI.GUI(queues, events)
    finally:
        # GUI leaves what it built; the test takes the window down itself.
        for root in roots:
            root.destroy()
    assert len(calls) == failing_call and len(roots) == 1
    assert loops == [] and log == []


@pytest.mark.parametrize("close", ["when-due", "behind-a-busy-tk"])
def test_a_closed_window_leaves_no_timer_for_the_next_one(home, tmp_path, close):
    """Timers still pending when a window closes must not fire, neither in the rest of the pass
    that closed it nor in the next window's loop.

    Tcl runs every timer that has fallen due in one pass, in the order they fell due. With Tk
    kept busy while the closing step falls due, the timers of the trackers, the results box and
    the poller fall due behind it and come in the same pass, after the close.
    """
    script = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from window_harness import run_window
        def script(w):
            yield 700  # long enough for the poller to have re-armed itself
            if sys.argv[1] == "behind-a-busy-tk":
                w.app.after(0, time.sleep, 0.4)
                yield 50
        run_window(script)
        run_window(script)
    """)
    proc = subprocess.run([sys.executable, "-c", script, close], capture_output=True, text=True,
                          cwd=tmp_path, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "invalid command name" not in proc.stderr, proc.stderr


def test_a_widget_destroyed_while_the_window_runs_leaves_its_timers_armed(home):
    """Only the root's own end takes the window's timers off: a widget of the root that goes
    while the window runs (its <Destroy> carries the root's tag) leaves the poller armed."""
    pending = {}

    def armed(w):
        tk = w.app.tk
        return {timer: str(tk.splitlist(tk.call("after", "info", timer))[0])
                for timer in tk.splitlist(tk.call("after", "info"))}

    def script(w):
        yield 700
        pending["before"] = armed(w)
        tkinter.Frame(w.app).destroy()
        pending["after"] = armed(w)

    run_window(script)
    assert [command for command in pending["before"].values() if command.endswith("aa")] != []
    assert pending["before"].items() <= pending["after"].items()


# The search card: every row whole, however many the file choices add ----------------------------

def inside(inner, outer):
    left, top, right, bottom = outer
    return left <= inner[0] and inner[2] <= right and top <= inner[1] and inner[3] <= bottom


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


@pytest.mark.parametrize("chosen, labels, card_height", [
    ([], ["檢索指令"], 110),
    (["範本檔案.png"], ["檢索指令", "範本檔案路徑"], 110),
    (["範本檔案.png", "專利檔案.png"], ["檢索指令", "範本檔案路徑", "專利檔案路徑"], 136),
    # Choosing again fills the same rows: the card keeps its size.
    (["範本檔案.png", "專利檔案.png", "專利檔案.png", "範本檔案.png"],
     ["檢索指令", "範本檔案路徑", "專利檔案路徑"], 136),
])
def test_every_row_of_the_entry_table_is_shown_whole_inside_its_card(
        home, monkeypatch, chosen, labels, card_height):
    buttons = record_buttons(monkeypatch)
    monkeypatch.setattr(tkinter.filedialog, "askopenfilename", lambda **kwargs: "/data/範本 1.docx")

    def script(w):
        yield 50
        for icon in chosen:
            buttons[icon].invoke()
        yield from w.wait_until(lambda: w.app.winfo_viewable())
        w.app.update_idletasks()
        yield 200
        w.app.update_idletasks()
        rows = w.search_entry.master
        card = rows.master
        assert card.cget("height") == card_height
        card_box = box(card)
        shown = []
        entries = []
        for row in range(rows.grid_size()[1]):
            label, = rows.grid_slaves(row=row, column=0)
            entry, = rows.grid_slaves(row=row, column=1)
            shown.append(label.cget("text"))
            for widget in (label, entry):
                assert widget.winfo_viewable(), label.cget("text")
                assert inside(box(widget), card_box), (label.cget("text"), box(widget), card_box)
            # The label's text is not cut short by the label's width.
            assert label._label.winfo_reqwidth() <= label._label.winfo_width(), label.cget("text")
            entries.append(box(entry))
        assert shown == labels
        # Room to read a command: each entry takes most of the card's width.
        assert [right - left >= 250 for left, _, right, _ in entries] == [True] * len(labels)
        # The icon strip above the rows covers no entry, not even its border.
        strips = [f for f in card.place_slaves()
                  if f is not rows and isinstance(f, customtkinter.CTkFrame)]
        assert len(strips) == 1
        assert [e for e in entries if overlaps(box(strips[0]), e)] == []
        for icon in ("範本檔案.png", "專利檔案.png", "清除.png"):
            assert buttons[icon].winfo_viewable() and inside(box(buttons[icon]), card_box), icon
        # The window grew with the card: the results box stays whole below it.
        results = box(w.textbox)
        assert card_box[3] <= results[1]
        assert inside(results, box(w.app))

    run_window(script)


# Keyboard: focus at start, a read-only results box -----------------------------------------------

def test_the_search_row_has_the_keyboard_when_the_window_opens(home):
    typed = []

    def script(w):
        yield from w.wait_until(lambda: w.app.winfo_viewable())
        # The widget that gets the keys once the window has the focus, before anyone clicks. Tk
        # hands the focus to a widget that was not yet on screen when it asked for it as soon as
        # the widget shows, a moment after the window.
        yield from w.wait_until(
            lambda: str(w.app.tk.call("focus", "-lastfor", w.app._w)) == str(w.search_entry._entry),
            timeout=2)
        # What a window manager does for a new window: give it the keyboard. Then just type.
        give_keyboard(w.app)
        xdotool("type", "--delay", "0", "TI=battery")
        yield from w.wait_until(lambda: w.search_entry.get() == "TI=battery")
        typed.append(w.search_entry.get())

    run_window(script)
    assert typed == ["TI=battery"]


LIST = "檢索專利如下:\n\nUS1234567 battery\nUS7654321 anode\n"


def focus_results(w):
    """Real keyboard focus in the results box, as a click into it gives."""
    give_keyboard(w.app)
    w.textbox.focus_force()
    yield from w.wait_until(lambda: w.app.focus_get() is w.textbox._textbox)


# Keys that would edit the text, as a user presses them.
EDITING_KEYS = [
    ("type", "--delay", "0", "abc 123"),
    ("key", "BackSpace", "Delete", "Return", "KP_Enter", "space"),
    ("key", "ctrl+v", "shift+Insert", "ctrl+x", "ctrl+y", "ctrl+z", "ctrl+d", "ctrl+k", "ctrl+h",
     "ctrl+t", "ctrl+o", "ctrl+i"),
]


@pytest.mark.parametrize("keys", EDITING_KEYS, ids=["typing", "delete keys", "paste cut undo"])
def test_keys_typed_into_the_results_box_change_nothing(home, keys):
    def script(w):
        yield 50
        w.textbox.insert("end", LIST)
        w.app.clipboard_clear()
        w.app.clipboard_append("pasted")
        yield from focus_results(w)
        # A selection, which cut or typing would replace.
        w.textbox._textbox.tag_add("sel", "3.0", "3.9")
        w.textbox._textbox.mark_set("insert", "3.3")
        xdotool(*keys)
        # Typed keys arrive in order; one more, harmless key shows that all before it were handled.
        seen = []
        w.textbox.bind("<KeyPress-End>", seen.append, add="+")
        xdotool("key", "End")
        yield from w.wait_until(lambda: seen)
        assert w.text() == LIST
        # The window's own writes go on: the poller appends the worker's next line.
        w.queues["get_receipt"].put("US1111111 cathode")
        w.handlers["aa"]()
        assert w.text() == LIST + "US1111111 cathode\n"

    run_window(script)


@pytest.mark.parametrize("key", ["Tab", "shift+Tab"])
def test_tab_in_the_results_box_moves_the_focus_on_and_inserts_nothing(home, key):
    def script(w):
        yield 50
        w.textbox.insert("end", LIST)
        yield from focus_results(w)
        xdotool("key", key)
        yield from w.wait_until(lambda: w.app.focus_get() not in (w.textbox._textbox, None))
        assert w.text() == LIST

    run_window(script)


def test_a_middle_click_pastes_nothing_into_the_results_box(home):
    def script(w):
        yield 50
        w.textbox.insert("end", LIST)
        # Text selected in the search row is what a middle click elsewhere would paste.
        w.type_search("TI=battery")
        w.search_entry._entry.selection_range(0, "end")
        yield from w.wait_until(lambda: w.app.selection_get() == "TI=battery")
        yield from move_pointer(w, centre(w.textbox))
        xdotool("click", 2)
        yield 300
        assert w.text() == LIST

    run_window(script)


def test_results_box_selects_with_the_mouse_and_copies_with_ctrl_c_and_ctrl_a(home):
    copied = []

    def script(w):
        yield 50
        w.textbox.insert("end", LIST)
        yield from focus_results(w)
        text = w.textbox._textbox
        yield from w.wait_until(lambda: None not in (text.bbox("3.0"), text.bbox("3.9")))
        # Drag across "US1234567" with the real pointer.
        left, top = text.winfo_rootx(), text.winfo_rooty()
        start, end = text.bbox("3.0"), text.bbox("3.9")
        yield from move_pointer(w, (left + start[0] + 1, top + start[1] + start[3] // 2))
        xdotool("mousedown", 1)
        yield from move_pointer(w, (left + end[0], top + end[1] + end[3] // 2))
        xdotool("mouseup", 1)
        yield from w.wait_until(lambda: text.tag_ranges("sel"))
        assert text.get("sel.first", "sel.last") == "US1234567"
        xdotool("key", "ctrl+c")
        yield from w.wait_until(lambda: clipboard(w) == "US1234567")
        copied.append(clipboard(w))

        xdotool("key", "ctrl+a")
        yield from w.wait_until(lambda: text.tag_ranges("sel"))
        yield 50
        assert text.get("sel.first", "sel.last") == LIST
        xdotool("key", "ctrl+c")
        yield from w.wait_until(lambda: clipboard(w) == LIST)
        copied.append(clipboard(w))
        assert w.text() == LIST

    run_window(script)
    assert copied == ["US1234567", LIST]


def clipboard(w):
    try:
        return w.app.clipboard_get()
    except tkinter.TclError:
        return None


# Tooltips --------------------------------------------------------------------------------------

TOOLTIPS = {
    "資料夾.png": "開啟工作資料夾",
    "問號001.png": "開啟說明網頁",
    "設定.png": "報告字型與文字大小",
    "數量.png": "分析最接近專利數量",
    "版權宣告圖示.png": "版權宣告",
    "範本檔案.png": "選擇範本檔案",
    "專利檔案.png": "選擇專利檔案",
    "清除.png": "清除表格",
}


def shown_tips(w):
    """The texts of the tooltip windows on screen."""
    tips = [t for t in descendants(w.app) if type(t) is tkinter.Toplevel and t.winfo_viewable()]
    return [label.cget("text") for t in tips for label in t.winfo_children()]


def move_pointer(w, point):
    """Generator: moves the real pointer and lets Tk run until it is there. (xdotool's own
    --sync waits for a motion, and there is none when the pointer is there already.)"""
    xdotool("mousemove", *point)
    yield from w.wait_until(lambda: w.app.winfo_pointerxy() == tuple(point))


@pytest.mark.parametrize("icon", TOOLTIPS)
def test_each_icon_button_names_what_it_does_after_a_short_hover(home, monkeypatch, icon):
    buttons = record_buttons(monkeypatch)

    def script(w):
        yield from w.wait_until(lambda: w.app.winfo_viewable())
        yield 100
        button = buttons[icon]
        yield from move_pointer(w, centre(w.textbox))
        yield 50
        yield from move_pointer(w, centre(button))
        arrived = time.monotonic()
        yield 200
        assert shown_tips(w) == []  # not at once: a pointer passing by shows nothing
        yield from w.wait_until(lambda: shown_tips(w), timeout=3)
        assert time.monotonic() - arrived >= 0.45
        assert shown_tips(w) == [TOOLTIPS[icon]]
        # Moving about on the button keeps the one tip.
        x, y = centre(button)
        yield from move_pointer(w, (x + 3, y + 3))
        yield 100
        assert shown_tips(w) == [TOOLTIPS[icon]]
        yield from move_pointer(w, centre(w.textbox))
        yield from w.wait_until(lambda: shown_tips(w) == [], timeout=3)
        # Leaving before the delay shows nothing at all.
        yield from move_pointer(w, centre(button))
        yield 150
        yield from move_pointer(w, centre(w.textbox))
        yield 700
        assert shown_tips(w) == []

    run_window(script)


def test_tooltips_leave_each_button_as_it_was_made(home, monkeypatch):
    buttons = record_buttons(monkeypatch)
    seen = {}

    def script(w):
        yield 50
        for icon in TOOLTIPS:
            b = buttons[icon]
            seen[icon] = (b.cget("text"), b.cget("fg_color"), b.cget("image").cget("size"),
                          b.cget("command").__name__ if icon in UNWRAPPED_CONTROLS else handler_of(w, b))

    run_window(script)
    assert seen == {icon: ("", "transparent", (25, 25), CONTROL_HANDLERS[icon]) for icon in TOOLTIPS}


# Extra icons that cannot be read ----------------------------------------------------------------

EXTRA_ICONS = [
    "設定.png", "數量.png", "版權宣告圖示.png", "範本檔案.png", "專利檔案.png", "清除.png"]


@pytest.fixture
def resources(tmp_path, monkeypatch):
    """A copy of the installed module's resource folder, which the window then reads from."""
    folder = tmp_path / "site"
    folder.mkdir()
    shutil.copytree(Path(GUI.__file__).parent / "格式範本", folder / "格式範本")
    monkeypatch.setattr(GUI, "__file__", str(folder / Path(GUI.__file__).name))
    return folder / "格式範本"


def missing(path):
    path.unlink()


def damaged(path):
    path.write_bytes(b"not a picture")


@pytest.mark.parametrize("spoil", [missing, damaged])
@pytest.mark.parametrize("icon", EXTRA_ICONS)
def test_an_extra_icon_that_cannot_be_read_costs_only_its_control(
        home, monkeypatch, capsys, resources, icon, spoil):
    spoil(resources / icon)
    buttons = record_buttons(monkeypatch)
    seen = {}

    def script(w):
        yield from w.wait_until(lambda: w.start_button.winfo_viewable())
        yield 100
        seen["shown"] = sorted(name for name, b in buttons.items() if b.winfo_viewable())
        seen["complete"] = (w.start_button.cget("text"),
                            len(w.widgets(customtkinter.CTkEntry)),
                            len(w.widgets(customtkinter.CTkTextbox)),
                            w.search_entry.winfo_viewable())

    run_window(script)
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == 1 and icon in printed[0], printed
    assert seen["shown"] == sorted({"輸出檢索列表", *TOOLTIPS} - {icon})
    assert seen["complete"] == (IDLE, 1, 1, True)
