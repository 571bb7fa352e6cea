"""Takes the README's picture of the main window after a real search with the demo worker.

    python tools/screenshot.py [docs/window.png]

The reference host runs as a user starts it (`python -m zelq_host`, with its demo worker) on
a private X server. Like a window manager, the script gives the new window the keyboard; then
it types the search command into the window with the X server's test extension (xdotool),
checks that the search row holds exactly that command and presses Enter. The keyboard then
goes to a window of the script's own, so that the search row's blinking cursor is off, and the
picture is taken once the window has stopped changing (the start button animates while the job
runs, and the results arrive line by line). Then the host is ended. HOME points at a
throw-away folder, because the working folders and customtkinter's font copies go there off
Windows.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tkinter

from PIL import Image, ImageChops, ImageGrab
from virtual_display import start_xvfb

TITLE = "ZELQ專利檢索軟體"
COMMAND = "TI=電池 AND NOT PA=示例"


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True, timeout=20).stdout


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.1)


def find_window(host):
    def window():
        if host.poll() is not None:
            raise RuntimeError("the host ended before its window appeared")
        try:
            found = xdotool("search", "--onlyvisible", "--name", "ZELQ").split()
        except subprocess.CalledProcessError:  # nothing yet
            return None
        return next((w for w in found if xdotool("getwindowname", w).strip() == TITLE), None)

    return wait_for(window, 60, "the window")


def grab(window):
    shape = dict(line.split("=") for line in
                 xdotool("getwindowgeometry", "--shell", window).split())
    x, y, width, height = (int(shape[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
    return ImageGrab.grab(bbox=(x, y, x + width, y + height))


def search_row_text(reader):
    """The search row's text, read as the X selection after select all (Ctrl+/)."""
    xdotool("key", "ctrl+slash")
    time.sleep(0.3)
    try:
        text = reader.selection_get(selection="PRIMARY")
    except tkinter.TclError:
        text = ""
    xdotool("key", "End")  # the selection would show on the picture
    return text


def settled(window, quiet_seconds=2.0, timeout=60.0):
    """The window's picture once it has not changed for `quiet_seconds`."""
    deadline = time.monotonic() + timeout
    last, since = grab(window), time.monotonic()
    while time.monotonic() - since < quiet_seconds:
        if time.monotonic() > deadline:
            raise TimeoutError("the window kept changing: the job did not finish")
        time.sleep(0.25)
        picture = grab(window)
        if picture.size != last.size or ImageChops.difference(picture.convert("RGB"),
                                                              last.convert("RGB")).getbbox():
            last, since = picture, time.monotonic()
    return last


def take(out_path, home):
    env = {**os.environ, "HOME": home, "PYTHONIOENCODING": "utf-8"}
    host = subprocess.Popen([sys.executable, "-m", "zelq_host"], cwd=home, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    # The script's own window: it reads the X selection and takes the keyboard at the end.
    reader = tkinter.Tk()
    reader.wm_overrideredirect(True)
    reader.wm_geometry("1x1+1279+1023")
    reader.update()
    try:
        window = find_window(host)
        before = settled(window)
        # Out of the way of the icons, whose tooltips would be on the picture.
        xdotool("mousemove", 1270, 1010)
        xdotool("windowfocus", "--sync", window)
        xdotool("type", "--delay", 60, COMMAND)
        typed = search_row_text(reader)
        if typed != COMMAND:
            raise RuntimeError(f"the search row holds {typed!r}, not {COMMAND!r}")
        xdotool("key", "Return")
        xdotool("windowfocus", "--sync", reader.winfo_id())
        wait_for(lambda: ImageChops.difference(grab(window).convert("RGB"),
                                               before.convert("RGB")).getbbox(),
                 10, "the search to start")
        picture = settled(window)
        picture.save(out_path)
        return picture.size
    finally:
        reader.destroy()
        if host.poll() is None:
            os.killpg(host.pid, signal.SIGTERM)
        host.wait(timeout=20)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default="docs/window.png", help="PNG file to write")
    args = parser.parse_args(argv)
    out_path = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out_path), exist_ok=True)

    home = tempfile.mkdtemp(prefix="zelq-shot-home-")
    server, display = start_xvfb()
    os.environ["DISPLAY"] = display  # a screen of our own: no other window on the picture
    try:
        width, height = take(out_path, home)
    finally:
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)
    with Image.open(out_path) as shot:
        shot.verify()
    print(f"{out_path}: {width}x{height}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
