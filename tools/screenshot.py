"""Takes the README's picture of the main window after a short search job.

    python tools/screenshot.py [docs/window.png]

The window runs with the installed module GUI and a small worker thread that answers the typed
command with a few fictional hits and the completion marker. The picture is taken once the
window shows "完成" and the start button is idle again. Without a DISPLAY the script starts its
own virtual X server; HOME always points at a throw-away folder, because the working folders and
customtkinter's font copies go there off Windows.
"""
import argparse
import os
import queue
import shutil
import sys
import tempfile
import threading
import time

from virtual_display import start_xvfb

COMMAND = "TI=電池 AND NOT PA=示例"
HITS = [
    "ZZ900123A  固態電解質電池之電極結構",
    "ZZ900457B  電池模組之散熱框架及其組裝方法",
    "ZZ901088A  具溫度感測之電池管理系統",
    "ZZ901312A  鋰電池正極材料及其製備方法",
]
MARKER = "$$$檢索報告完成$$$"
IDLE = "輸出檢索列表"


def worker(queues):
    """Answers every start request the way the demo worker would, a little slower to watch."""
    while True:
        request = queues["起始數據"].get()
        if request is None:
            return
        for hit in HITS:
            time.sleep(0.2)
            queues["get_receipt"].put(hit)
        queues["get_receipt"].put(MARKER)


def descendants(widget):
    for child in widget.winfo_children():
        yield child
        yield from descendants(child)


def run_job_and_grab(out_path, timeout=60.0):
    import customtkinter
    import GUI
    from PIL import ImageGrab

    queues = {"起始數據": queue.Queue(), "get_receipt": queue.Queue(), "end": queue.Queue()}
    events = {"get_receipt": threading.Event(), "end": threading.Event()}
    answering = threading.Thread(target=worker, args=(queues,), daemon=True)
    answering.start()
    outcome = {}

    def job(app):
        yield 300
        widgets = list(descendants(app))
        entry = next(w for w in widgets if isinstance(w, customtkinter.CTkEntry))
        textbox = next(w for w in widgets if isinstance(w, customtkinter.CTkTextbox))
        start = next(w for w in widgets
                     if isinstance(w, customtkinter.CTkButton) and w.cget("text") == IDLE)
        entry.insert(0, COMMAND)
        start.invoke()
        deadline = time.monotonic() + timeout
        while not (textbox.get("1.0", "end-1c").endswith("完成") and start.cget("text") == IDLE):
            if time.monotonic() > deadline:
                raise TimeoutError("the job did not finish")
            yield 50
        app.update()
        x, y = app.winfo_rootx(), app.winfo_rooty()
        picture = ImageGrab.grab(bbox=(x, y, x + app.winfo_width(), y + app.winfo_height()))
        picture.save(out_path)
        outcome["size"] = picture.size

    real_mainloop = customtkinter.CTk.mainloop

    def driven_mainloop(app, *args, **kwargs):
        steps = job(app)

        def step():
            try:
                delay = next(steps)
            except StopIteration:
                app.destroy()
                return
            except BaseException as error:
                outcome["error"] = error
                app.destroy()
                return
            app.after(delay, step)

        app.after(0, step)
        real_mainloop(app, *args, **kwargs)

    customtkinter.CTk.mainloop = driven_mainloop
    try:
        GUI.GUI(queues, events)
    finally:
        customtkinter.CTk.mainloop = real_mainloop
    answering.join(timeout=10)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["size"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default="docs/window.png", help="PNG file to write")
    args = parser.parse_args(argv)
    out_path = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out_path), exist_ok=True)

    home = tempfile.mkdtemp(prefix="zelq-shot-home-")
    os.environ["HOME"] = home  # before customtkinter is imported: it copies its fonts there
    server = None
    if not os.environ.get("DISPLAY"):
        server, os.environ["DISPLAY"] = start_xvfb()
    try:
        width, height = run_job_and_grab(out_path)
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)
    print(f"{out_path}: {width}x{height}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
