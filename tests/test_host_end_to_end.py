"""End to end: `python -m zelq_host` with its demo worker, used like a person would.

The host runs in a child interpreter on the session's virtual display.  The test finds its
window with xdotool, clicks into the entry row "檢索指令" of the left card with the real
pointer, types a command, clicks the start button "輸出檢索列表", reads the results text box
(select all, then the X selection) until it ends with "完成", and closes the window the way a
window manager does when its close box is clicked.  The host must then exit with status 0 and
leave no process behind.

The entry and the button are found on a screenshot by the colours of the window's theme, so
the test does not depend on pixel positions.
"""
import csv
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import tkinter

import customtkinter
import pytest
from PIL import ImageGrab

import zelq_host
from zelq_host.collection import Collection

TITLE = "ZELQ專利檢索軟體"
COMMAND = "TI=電池 AND NOT PA=示例"
SHOWN_BY_DEFAULT = 5   # the window's default "分析最接近專利數量"
PACKAGE_PARENT = os.path.dirname(os.path.dirname(zelq_host.__file__))


def xdotool(*args):
    if shutil.which("xdotool") is None:
        pytest.fail("xdotool is not installed; the project's set-up script installs it")
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True,
                          timeout=20).stdout


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.2)


# --- the running host and its processes --------------------------------------------------------

def session_processes(session):
    """Live processes of the session that the host was started in."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError):
            continue
        # fields: state, ppid, pgrp, session, ...
        if fields[0] != "Z" and int(fields[3]) == session:
            found.append(command)
    return found


@pytest.fixture
def start_host(subprocess_env, tmp_path):
    started = []

    def start(mode):
        env = dict(subprocess_env, PYTHONPATH=PACKAGE_PARENT)
        out = open(tmp_path / f"host-{mode}.log", "w+", encoding="utf-8")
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


def screenshot(window):
    geometry = dict(line.split("=") for line in
                    xdotool("getwindowgeometry", "--shell", window).split())
    left, top = int(geometry["X"]), int(geometry["Y"])
    box = (left, top, left + int(geometry["WIDTH"]), top + int(geometry["HEIGHT"]))
    return ImageGrab.grab(bbox=box, xdisplay=os.environ["DISPLAY"]).convert("RGB")


def dark_colour(widget, key):
    """A colour of the window's theme ("blue", appearance "dark") as an RGB triple."""
    themes = os.path.join(os.path.dirname(customtkinter.__file__), "assets", "themes")
    with open(os.path.join(themes, "blue.json"), encoding="utf-8") as theme:
        value = json.load(theme)[widget][key][1]
    return tuple(int(value[i:i + 2], 16) for i in (1, 3, 5))


def centre_of_bar(image, colour, min_length, columns):
    """Centre of the horizontal runs of `colour`, at least `min_length` long, that lie within
    the given range of columns: the body of an entry or of a button."""
    pixels = image.load()
    near = lambda p: all(abs(a - b) <= 3 for a, b in zip(p, colour))
    runs = []
    for y in range(image.height):
        x = columns.start
        while x < columns.stop:
            start = x
            while x < columns.stop and near(pixels[x, y]):
                x += 1
            if x - start >= min_length:
                runs.append((start, x - 1, y))
            x += 1
    if not runs:
        return None
    xs = [x for run in runs for x in run[:2]]
    ys = [run[2] for run in runs]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def click(window, point):
    xdotool("mousemove", "--window", window, str(point[0]), str(point[1]), "click", "1")


def results_text(window, point, reader):
    """The text of the results box, as a user would copy it: click, select all."""
    click(window, point)
    xdotool("key", "ctrl+slash")
    try:
        text = reader.selection_get(selection="PRIMARY")
    except tkinter.TclError:   # no selection yet
        return ""
    return text[:-1] if text.endswith("\n") else text   # the text widget's own last newline


def close_window(window):
    """Send WM_DELETE_WINDOW, as a window manager does for the close box.  (xdotool's
    windowclose destroys the window instead, which is not what a user does.)"""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert display, "cannot open the display"
    try:
        event = XEvent()
        event.xclient.type = 33   # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        assert x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


# --- the test ----------------------------------------------------------------------------------

@pytest.fixture
def selection_reader():
    reader = tkinter.Tk()
    reader.withdraw()
    yield reader
    reader.destroy()


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_a_search_typed_into_the_window_lists_its_hits(home, start_host, selection_reader, mode):
    host, log = start_host(mode)
    window = find_window(host)

    workers = [c for c in session_processes(host.pid) if "spawn_main" in c]
    assert bool(workers) == (mode == "process"), session_processes(host.pid)

    def controls():
        image = screenshot(window)
        half = image.width // 2
        entry = centre_of_bar(image, dark_colour("CTkEntry", "fg_color"), 100, range(0, half))
        button = centre_of_bar(image, dark_colour("CTkButton", "fg_color"), 60,
                               range(half, image.width))
        return (entry, button, image.size) if entry and button else None
    entry, button, (width, height) = wait_for(controls, 30, "the entry row and the start button")
    text_box = (width // 2, height * 9 // 10)

    click(window, entry)
    xdotool("type", "--delay", "40", COMMAND)
    click(window, button)

    def finished_text():
        text = results_text(window, text_box, selection_reader)
        return text if text.endswith("完成") else None
    text = wait_for(finished_text, 60, "完成 in the results box")
    hits = Collection.from_file().search(COMMAND)[:SHOWN_BY_DEFAULT]
    assert len(hits) == SHOWN_BY_DEFAULT
    assert text == "檢索專利如下:\n\n" + "".join(
        f"{hit.number}  {hit.title}\n" for hit in hits) + "\n完成"

    # The worker's result list: the command exactly as typed, the same hits.
    path, = (home / "korvath" / "ZELQ專利檢索軟體").glob("*.csv")
    assert path.read_bytes().startswith(b"\xef\xbb\xbf")
    rows = list(csv.reader(path.read_text(encoding="utf-8-sig").splitlines()))
    assert rows[0] == ["檢索指令", COMMAND]
    assert [row[1] for row in rows[rows.index([]) + 2:]] == [hit.number for hit in hits]

    close_window(window)
    assert host.wait(timeout=30) == 0
    log.seek(0)
    assert "Traceback" not in log.read()
    wait_for(lambda: not session_processes(host.pid), 10, "the host's processes to end")
