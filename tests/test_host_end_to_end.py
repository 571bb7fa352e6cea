"""End to end: `python -m zelq_host` with its demo worker, used like a person would.

The host runs in a child interpreter on the session's virtual display.  The test finds its
window with xdotool, clicks into the entry row "檢索指令" of the left card with the real
pointer, types a command, checks that the entry holds exactly that command, clicks the start
button "輸出檢索列表", reads the results text box (select all, then the X selection) until it
ends with "完成", and closes the window the way a window manager does when its close box is
clicked.  The host must then exit with status 0 and leave no process behind.

The entry, the button and the results box are found on a screenshot by the colours of the
window's theme, so the test does not depend on pixel positions.  When a step fails, the test
saves what it saw into its tmp_path (pictures of the window, the host's output) and prints
what it read, so that the failure explains itself.
"""
import contextlib
import csv
import ctypes
import ctypes.util
import fcntl
import functools
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import time
import tkinter

import customtkinter
import docx
import pytest
from docx.oxml.ns import qn
from PIL import Image, ImageChops, ImageGrab
from protocol_harness import listed, summary
from support import session_members, wait_for, with_default_stop_signals, xdotool

import zelq_host

TITLE = "ZELQ專利檢索軟體"
COMMAND = "TI=電池 AND NOT PA=示例"
SHOWN_BY_DEFAULT = 5   # the window's default "分析最接近專利數量"
PACKAGE_PARENT = os.path.dirname(os.path.dirname(zelq_host.__file__))
ENTRY_READ = "selection after select all in the entry row"
RESULTS_READ = "selection after a click and select all in the results box"


# --- the running host and its processes --------------------------------------------------------

def session_processes(session):
    """Live processes of the session that the host was started in."""
    return [command for _, command in session_members(session)]


@pytest.fixture
def start_host(subprocess_env, tmp_path):
    started = []

    def start(mode):
        env = dict(subprocess_env, PYTHONPATH=PACKAGE_PARENT)
        # Kept open for the host's whole life and closed by the fixture's teardown.
        out = open(tmp_path / f"host-{mode}.log", "w+", encoding="utf-8")  # noqa: SIM115
        # A session of its own, so that every process the host starts can be found afterwards.
        host = subprocess.Popen([sys.executable, "-m", "zelq_host", "--worker", mode],
                                cwd=tmp_path, env=env, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        started.append((host, out))
        return host, out

    yield start
    for host, out in started:
        if host.poll() is None or session_processes(host.pid):
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
        out.close()


# --- the display: Xlib for what xdotool does not do --------------------------------------------

@functools.cache
def _xlib():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_int)]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    x11.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_int)]
    x11.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    return x11


@contextlib.contextmanager
def x_display():
    x11 = _xlib()
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert display, "cannot open the display"
    try:
        yield x11, display
    finally:
        x11.XCloseDisplay(display)


@contextlib.contextmanager
def keyboard_with(text):
    """A keyboard map that has a key for every character of `text`, for as long as the block runs.

    xdotool types a character that no key has by binding it to a spare key, pressing that key
    and binding the key back at once.  A client reads the keyboard map only when it gets to the
    key press, so a window whose main thread is busy at that moment (as the sanitizer build's
    often is) reads the map of a later character, or of none, and gets another character or
    nothing.  With keys of their own the characters go through the same key presses, and the
    keys are given back only once the window has taken all of them (the caller reads the text
    back first)."""
    with x_display() as (x11, display):
        low, high = ctypes.c_int(), ctypes.c_int()
        x11.XDisplayKeycodes(display, ctypes.byref(low), ctypes.byref(high))
        per_key = ctypes.c_int()
        count = high.value - low.value + 1
        table = x11.XGetKeyboardMapping(display, low.value, count, ctypes.byref(per_key))
        keys = [table[i * per_key.value:(i + 1) * per_key.value] for i in range(count)]
        x11.XFree(table)
        present = {symbol for key in keys for symbol in key}
        spare = [low.value + i for i, key in enumerate(keys) if not any(key)]
        missing = [symbol for symbol in dict.fromkeys(
                       x11.XStringToKeysym(f"U{ord(char):04X}".encode()) for char in text)
                   if symbol not in present]
        assert 0 not in missing and len(missing) <= len(spare), (text, missing, spare)
        bound = list(zip(reversed(spare), missing, strict=False))
        try:
            for code, symbol in bound:
                x11.XChangeKeyboardMapping(display, code, 1, (ctypes.c_ulong * 1)(symbol), 1)
            x11.XSync(display, 0)
            yield
        finally:
            for code, _ in bound:
                x11.XChangeKeyboardMapping(display, code, 1, (ctypes.c_ulong * 1)(0), 1)
            x11.XSync(display, 0)


def close_window(window):
    """Send WM_DELETE_WINDOW, as a window manager does for the close box.  (xdotool's
    windowclose destroys the window instead, which is not what a user does.)"""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    with x_display() as (x11, display):
        event = XEvent()
        event.xclient.type = 33   # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        assert x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(display)


# --- the window on the display -----------------------------------------------------------------

def find_window(host):
    def window():
        assert host.poll() is None, "the host ended before its window appeared"
        try:
            candidates = xdotool("search", "--onlyvisible", "--name", "ZELQ").split()
        except subprocess.CalledProcessError:   # nothing found yet
            return None
        for candidate in candidates:
            if xdotool("getwindowname", candidate).strip() == TITLE:
                return candidate
        return None
    return wait_for(window, 60, "the window")


def geometry(window):
    shell = dict(line.split("=")
                 for line in xdotool("getwindowgeometry", "--shell", window).split())
    return tuple(int(shell[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def screenshot(window):
    left, top, width, height = geometry(window)
    return ImageGrab.grab(bbox=(left, top, left + width, top + height),
                          xdisplay=os.environ["DISPLAY"]).convert("RGB")


def dark_colour(widget, key):
    """A colour of the window's theme ("blue", appearance "dark") as an RGB triple."""
    themes = os.path.join(os.path.dirname(customtkinter.__file__), "assets", "themes")
    with open(os.path.join(themes, "blue.json"), encoding="utf-8") as theme:
        value = json.load(theme)[widget][key][1]
    return tuple(int(value[i:i + 2], 16) for i in (1, 3, 5))


def centre_of_bar(image, colour, min_length, columns):
    """Centre of the horizontal runs of `colour`, at least `min_length` long, that lie within
    the given range of columns: the body of an entry, a button or a text box."""
    part = image.crop((columns.start, 0, columns.stop, image.height))
    # A pixel is of the colour when each of its channels is within 3 of the colour's.
    difference = ImageChops.difference(part, Image.new("RGB", part.size, colour))
    close = [band.point(lambda value: 255 if value <= 3 else 0) for band in difference.split()]
    mask = ImageChops.darker(ImageChops.darker(close[0], close[1]), close[2]).tobytes()
    run = re.compile(b"\xff{%d,}" % min_length)
    xs, ys = [], []
    for y in range(part.height):
        for found in run.finditer(mask, y * part.width, (y + 1) * part.width):
            xs += [found.start() - y * part.width, found.end() - 1 - y * part.width]
            ys.append(y)
    if not ys:
        return None
    return columns.start + (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def controls(image):
    """The points of the entry row, the start button and the results box on a picture of the
    window, or None unless it shows all three."""
    half = image.width // 2
    entry = centre_of_bar(image, dark_colour("CTkEntry", "fg_color"), 100, range(half))
    button = centre_of_bar(image, dark_colour("CTkButton", "fg_color"), 60,
                           range(half, image.width))
    results = centre_of_bar(image, dark_colour("CTkTextbox", "fg_color"), 300,
                            range(image.width))
    if entry and button and results and results[1] > max(entry[1], button[1]):
        return {"entry": entry, "button": button, "results": results}
    return None


class Layout:
    """The window's layout, looked for on one picture after another until it is complete; the
    last picture is kept for a failure to show.

    The window does not open in its final form: Tk lays it out and the widgets draw themselves
    in steps, and for a while (seconds, under the sanitizer build) it shows the two cards
    without the header above them and no results box, which puts the entry and the button
    lower later on.  A point taken from such a picture misses its control.  The results box is
    the last row of the layout, so the points are taken only from a picture that shows it, at a
    window size that held while the picture was taken, and that the next picture confirms."""

    def __init__(self, window):
        self.window = window
        self.picture = None
        self.seen = None   # (window geometry, control points) of the last picture

    def points(self):
        """The control points once the layout is complete; None until then."""
        before = geometry(self.window)
        self.picture = screenshot(self.window)
        if geometry(self.window) != before or self.picture.size != before[2:]:
            self.seen = None
            return None
        seen, self.seen = self.seen, (before, controls(self.picture))
        return self.seen[1] if self.seen[1] is not None and seen == self.seen else None


def click(window, point):
    xdotool("mousemove", "--window", window, str(point[0]), str(point[1]), "click", "1")


def selected_text(reader):
    """The X selection, as the next program to paste it gets it; "" while there is none."""
    try:
        return reader.selection_get(selection="PRIMARY")
    except tkinter.TclError:   # no owner, or the owner has not answered yet
        return ""


def entry_text(reader):
    """The text of the entry that has the focus: select all, then the selection."""
    xdotool("key", "ctrl+slash")
    return selected_text(reader)


def results_text(window, point, reader):
    """The text of the results box, as a user would copy it: click, select all."""
    click(window, point)
    xdotool("key", "ctrl+slash")
    text = selected_text(reader)
    return text[:-1] if text.endswith("\n") else text   # the text widget's own last newline


# --- what a failure leaves behind ----------------------------------------------------------------

class Witness:
    """What the test saw of the host.  A failing step saves pictures of the window and prints
    the host's output, the last texts read, the pointer and the result lists written, so that
    a failure explains itself."""

    def __init__(self, folder, mode, host, log, home):
        self.folder, self.mode, self.host, self.log, self.home = folder, mode, host, log, home
        self.window = None
        self.layout = None
        self.read = {}

    def saw(self, what, text):
        self.read[what] = text
        return text

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if kind is not None:
            try:
                print(self.report())
            except Exception as failure:   # the step's own failure is the one to see
                print(f"no report of what the test saw: {failure!r}")
        return False

    def report(self):
        lines = [f"--- what the test saw of the host ({self.mode}) ---",
                 f"host exit status: {self.host.poll()}",
                 f"processes of its session: {session_processes(self.host.pid)}"]
        if self.layout is not None and self.layout.picture is not None:
            lines.append(f"window geometry and control points last found: {self.layout.seen}")
            name = self.folder / f"layout-{self.mode}.png"
            self.layout.picture.save(name)
            lines.append(f"the last picture they were looked for on: {name}")
        if self.window is not None:
            try:
                lines.append(f"window geometry now: {geometry(self.window)}")
                name = self.folder / f"window-{self.mode}.png"
                screenshot(self.window).save(name)
                lines.append(f"the window now: {name}")
            except Exception as error:   # the window may be gone; say so and go on
                lines.append(f"no picture of the window: {error!r}")
        with contextlib.suppress(Exception):
            lines.append("pointer: " + " ".join(xdotool("getmouselocation", "--shell").split()))
        for what, text in self.read.items():
            lines.append(f"last {what}: {text!r}")
        lists = sorted(self.home.glob("korvath/*/*.csv"))
        lines.append(f"result lists written: {[str(path) for path in lists] or 'none'}")
        for path in lists:
            lines.append(path.read_text(encoding="utf-8-sig", errors="replace"))
        self.log.flush()
        self.log.seek(0)
        lines += ["host output:", self.log.read() or "(none)"]
        return "\n".join(lines)


# --- the test ----------------------------------------------------------------------------------

@pytest.fixture
def selection_reader():
    reader = tkinter.Tk()
    reader.withdraw()
    yield reader
    reader.destroy()


def search(window, points, witness, reader):
    """Type COMMAND into the entry row, press the start button and wait for 完成; the text of
    the results box then."""
    click(window, points["entry"])
    with keyboard_with(COMMAND):
        xdotool("type", "--delay", "40", COMMAND)
        # Every key is in the entry, exactly as typed, before the start button is pressed.
        wait_for(lambda: witness.saw(ENTRY_READ, entry_text(reader)) == COMMAND,
                 30, "the typed command in the entry row",
                 seen=lambda: witness.read[ENTRY_READ])
    click(window, points["button"])

    def finished_text():
        text = witness.saw(RESULTS_READ, results_text(window, points["results"], reader))
        return text if text.endswith("完成") else None
    return wait_for(finished_text, 60, "完成 in the results box",
                    seen=lambda: witness.read[RESULTS_READ])


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_a_search_typed_into_the_window_lists_its_hits(home, start_host, selection_reader,
                                                       tmp_path, mode):
    host, log = start_host(mode)
    with Witness(tmp_path, mode, host, log, home) as witness:
        window = witness.window = find_window(host)

        workers = [c for c in session_processes(host.pid) if "spawn_main" in c]
        assert bool(workers) == (mode == "process"), session_processes(host.pid)

        layout = witness.layout = Layout(window)
        points = wait_for(layout.points, 60,
                          "the entry row, the start button and the results box in their places",
                          seen=lambda: layout.seen)

        text = search(window, points, witness, selection_reader)
        hits = listed(COMMAND, SHOWN_BY_DEFAULT)
        listing = ("檢索專利如下:\n\n" + summary(COMMAND, SHOWN_BY_DEFAULT) + "\n"
                   + "".join(f"{hit}\n" for hit in hits))
        saved = re.fullmatch(re.escape(listing) + r"報告已存：(檢索報告_\d{8}-\d{6}\.docx)\n\n完成", text)
        assert saved, text

        # The worker's report and result list, side by side: the command exactly as typed,
        # the window's default fonts, the same hits.
        working = home / "korvath" / "ZELQ專利檢索軟體"
        report = working / saved.group(1)
        path = report.with_name(report.name.replace("檢索報告", "檢索列表")).with_suffix(".csv")
        assert sorted(working.iterdir()) == [path, report]
        document = docx.Document(report)
        fonts = document.styles["Normal"].element.find(f"{qn('w:rPr')}/{qn('w:rFonts')}")
        assert (fonts.get(qn("w:eastAsia")), fonts.get(qn("w:ascii"))) == ("標楷體", "Calibri")
        assert COMMAND in [cell.text for table in document.tables[:1] for cell in
                           table.column_cells(1)]
        assert path.read_bytes().startswith(b"\xef\xbb\xbf")
        with open(path, encoding="utf-8-sig", newline="") as handle:
            rows = list(csv.DictReader(handle))
        assert [row["公告號"] for row in rows] == [hit.split()[0] for hit in hits]

        close_window(window)
        assert host.wait(timeout=30) == 0
        log.seek(0)
        assert "Traceback" not in log.read()
        wait_for(lambda: not session_processes(host.pid), 10, "the host's processes to end",
                 seen=lambda: session_processes(host.pid))


def test_a_killed_worker_process_is_replaced_and_the_window_searches_on(
        home, start_host, selection_reader, tmp_path):
    host, log = start_host("process")
    with Witness(tmp_path, "process", host, log, home) as witness:
        window = witness.window = find_window(host)
        layout = witness.layout = Layout(window)
        points = wait_for(layout.points, 60,
                          "the entry row, the start button and the results box in their places",
                          seen=lambda: layout.seen)
        worker, = [pid for pid, command in session_members(host.pid) if "spawn_main" in command]
        os.kill(worker, signal.SIGKILL)

        # One display item, as one line of the results box.
        notice = "檢索程式意外停止，已重新啟動\n"
        wait_for(lambda: witness.saw(RESULTS_READ, results_text(
                     window, points["results"], selection_reader)) == notice,
                 30, "the notice in the results box", seen=lambda: witness.read[RESULTS_READ])
        replaced = wait_for(lambda: [pid for pid, command in session_members(host.pid)
                                     if "spawn_main" in command and pid != worker],
                            30, "a new worker process")
        assert len(replaced) == 1

        text = search(window, points, witness, selection_reader)
        hits = listed(COMMAND, SHOWN_BY_DEFAULT)
        listing = ("檢索專利如下:\n\n" + summary(COMMAND, SHOWN_BY_DEFAULT) + "\n"
                   + "".join(f"{hit}\n" for hit in hits))
        assert re.fullmatch(re.escape(listing) + r"報告已存：檢索報告_\d{8}-\d{6}(_\d+)?\.docx\n\n完成", text), text

        close_window(window)
        assert host.wait(timeout=30) == 0
        log.seek(0)
        assert "檢索程式意外停止（被訊號 SIGKILL 結束），已重新啟動" in log.read()
        wait_for(lambda: not session_processes(host.pid), 10, "the host's processes to end",
                 seen=lambda: session_processes(host.pid))


# --- stopping from the console -----------------------------------------------------------------

def on_a_terminal(env, args, cwd):
    """The host started in a session of its own whose controlling terminal is a new
    pseudo-terminal, as from a console: its terminal's end, and the host."""
    controller, terminal = pty.openpty()

    def take_the_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        with_default_stop_signals()

    host = subprocess.Popen([sys.executable, "-m", "zelq_host", *args], cwd=cwd, env=env,
                            stdin=terminal, stdout=terminal, stderr=terminal,
                            start_new_session=True, preexec_fn=take_the_terminal)
    os.close(terminal)
    return controller, host


def read_to_the_end(controller, timeout=60):
    """Everything written to the terminal until the last process holding it has ended (a
    process's resource tracker among them, which warns about what the process leaked)."""
    shown, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([controller], [], [], 0.2)[0]:
            try:
                chunk = os.read(controller, 4096)
            except OSError:   # the other end has closed
                break
            if not chunk:
                break
            shown += chunk
    os.close(controller)
    # The terminal echoes Ctrl+C as ^C; progress bars redraw with carriage returns.
    return shown.decode("utf-8", "replace").replace("^C", "").replace("\r", "\n")


def shown_lines(text):
    return [line for line in text.split("\n") if line.strip()]


INTERRUPTED = "zelq_host：已中斷（Ctrl+C），程式結束"
TERMINATED = "zelq_host：收到結束訊號（SIGTERM），程式已關閉視窗並結束"


def stopped_host(env, tmp_path, mode, how, ready):
    """What the terminal showed and the status, after `how` once `ready(host)` returned."""
    controller, host = on_a_terminal(env, ["--worker", mode], tmp_path)
    try:
        ready(host)
        if how == "Ctrl+C":
            os.write(controller, b"\x03")   # the terminal signals its whole foreground group
        else:
            os.kill(host.pid, signal.SIGTERM)
        text = read_to_the_end(controller)
        status = host.wait(timeout=30)
    finally:
        if host.poll() is None or session_processes(host.pid):
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
    assert session_processes(host.pid) == []
    return text, status


@pytest.mark.parametrize("mode", ["process", "thread"])
@pytest.mark.parametrize("how, status, line", [
    ("Ctrl+C", 130, INTERRUPTED),
    ("SIGTERM", 143, TERMINATED),
])
def test_a_stop_from_the_console_closes_the_window_cleanly(subprocess_env, tmp_path, mode, how,
                                                            status, line):
    """The close the window's close box makes: the worker stopped, every channel released (no
    warning of a leaked semaphore), no traceback from any process; one line, the status of
    the signal."""
    env = dict(subprocess_env, PYTHONPATH=PACKAGE_PARENT)
    text, ended = stopped_host(env, tmp_path, mode, how, find_window)
    assert (shown_lines(text), ended) == ([line], status)


@pytest.mark.parametrize("delay", [0.0, 0.03, 0.06, 0.1])
def test_ctrl_c_while_the_worker_process_starts_up_prints_no_traceback(subprocess_env, tmp_path,
                                                                       delay):
    """The terminal sends Ctrl+C to the worker process too, which may still be importing its
    modules, before it could ignore it."""
    def starting(host):
        wait_for(lambda: any("spawn_main" in command for command in session_processes(host.pid)),
                 60, "the worker process", step=0.005)
        time.sleep(delay)

    env = dict(subprocess_env, PYTHONPATH=PACKAGE_PARENT)
    text, status = stopped_host(env, tmp_path, "process", "Ctrl+C", starting)
    assert (shown_lines(text), status) == ([INTERRUPTED], 130)


def test_ctrl_c_during_an_import_ends_with_one_line_and_no_index(subprocess_env, home, tmp_path):
    # Large enough for the import's pool of staging processes, which get the Ctrl+C too.
    source = tmp_path / "large.csv"
    with open(source, "w", encoding="utf-8") as out:
        out.write("公告號,名稱,摘要\n")
        for number in range(150_000):
            out.write(f"TW{number:07d}A,高效率電池模組{number},一種電池模組的散熱結構{number}\n")
    env = dict(subprocess_env, PYTHONPATH=PACKAGE_PARENT)
    controller, host = on_a_terminal(env, ["import", str(source)], tmp_path)
    try:
        staging = home / "korvath" / "ZELQ專利檢索軟體" / "專利索引"
        wait_for(lambda: staging.is_dir() and any(staging.iterdir()), 60, "the import's files")
        pool = wait_for(lambda: [pid for pid, command in session_members(host.pid)
                                 if "spawn_main" in command], 60, "the staging processes")
        # Held still while Ctrl+C comes, so that the import is surely under way then, however
        # fast the machine; they go on to take their own Ctrl+C and the import's end.
        for pid in pool:
            os.kill(pid, signal.SIGSTOP)
        os.write(controller, b"\x03")
        time.sleep(0.5)
        for pid in pool:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
        text = read_to_the_end(controller)
        assert host.wait(timeout=30) == 130
    finally:
        if host.poll() is None or session_processes(host.pid):
            os.killpg(host.pid, signal.SIGKILL)
            host.wait()
    assert [line for line in shown_lines(text) if not line.startswith("匯入")] == [INTERRUPTED]
    assert "Traceback" not in text
    assert sorted(path.name for path in staging.iterdir()) == []
    assert session_processes(host.pid) == []
