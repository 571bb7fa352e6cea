"""Checks that bench/floor_window.py makes the module's calls in the module's order.

    python bench/compare_calls.py

Builds the window twice in fresh child interpreters on a private Xvfb display with a throw-away
home, once with the module and once with the floor, and records with `sys.setprofile` every
Python function that the window code calls directly, from `GUI(...)` until the main loop starts.
Calls from C++ have no Python frame of their own, so for the module those are the calls whose
caller is this script; for the floor, those whose caller is floor_window.py (its own helpers
stand for the module's C++ and are left out). Prints the two lists' differences and exits 1 if
there are any beyond the expected ones: the one-line Python function the module makes for each
wrapped handler (`<string>:<module>`), and the calls of Tk callbacks the floor's Python makes
while the window is built (the search card's `<Configure>` handler), which the profile cannot
attribute to the module. Path arithmetic (os.path) is compared as a count of each call, not in
order: the module works out the two folder paths as arguments of one C++ call, whose order of
evaluation is the compiler's.
"""
import difflib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "tools"))
from virtual_display import start_xvfb  # noqa: E402

# The module's calls that the floor makes by being Python, and the floor's that the profile sees
# only because its callbacks are Python functions.
EXPECTED_MODULE_ONLY = {"<string>:<module>"}
PATH_CALLS = "<frozen posixpath>:"
EXPECTED_FLOOR_ONLY = {"scaling_tracker.py:get_widget_scaling", "__init__.py:winfo_reqheight",
                       "ctk_frame.py:cget"}


def child(kind):
    import customtkinter
    if kind == "module":
        import GUI
        gui, callers = GUI.GUI, {__file__}
    else:
        sys.path.insert(0, str(BENCH))
        import floor_window
        gui, callers = floor_window.GUI, {floor_window.__file__}
    calls = []

    def profile(frame, event, arg):
        caller = frame.f_back
        if event != "call" or caller is None or caller.f_code.co_filename not in callers:
            return
        if frame.f_code.co_filename in callers or frame.f_code.co_filename == __file__:
            return
        calls.append(f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_code.co_name}")

    def mainloop(app, *args, **kwargs):
        sys.setprofile(None)
        app.after_idle(app.quit)
        customtkinter.CTk.__mro__[1].mainloop(app, *args, **kwargs)
    customtkinter.CTk.mainloop = mainloop
    queues = {"起始數據": queue.Queue(), "get_receipt": queue.Queue(), "end": queue.Queue()}
    events = {"get_receipt": threading.Event(), "end": threading.Event()}
    sys.setprofile(profile)
    gui(queues, events)
    sys.setprofile(None)
    print(json.dumps(calls))


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2])
        return 0
    work = tempfile.mkdtemp(prefix="zelq-calls-")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, HOME=work, PYTHONDONTWRITEBYTECODE="1")
    try:
        lists = {}
        for kind in ("module", "floor"):
            proc = subprocess.run([sys.executable, __file__, "--child", kind], env=env,
                                  capture_output=True, text=True, timeout=300, check=True)
            lists[kind] = json.loads(proc.stdout.strip().splitlines()[-1])
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    unexpected = []
    paths = {}
    for kind, calls in lists.items():
        paths[kind] = sorted(c for c in calls if c.startswith(PATH_CALLS))
        lists[kind] = [c for c in calls if not c.startswith(PATH_CALLS)]
    if paths["module"] != paths["floor"]:
        print(f"path calls: module {paths['module']} / floor {paths['floor']}")
        unexpected.append((paths["module"], paths["floor"]))
    matcher = difflib.SequenceMatcher(a=lists["module"], b=lists["floor"], autojunk=False)
    for tag, a0, a1, b0, b1 in matcher.get_opcodes():
        if tag == "equal":
            continue
        module_only, floor_only = lists["module"][a0:a1], lists["floor"][b0:b1]
        print(f"{tag}: module {module_only} / floor {floor_only}")
        if not (set(module_only) <= EXPECTED_MODULE_ONLY and set(floor_only) <= EXPECTED_FLOOR_ONLY):
            unexpected.append((module_only, floor_only))
    print(f"{len(lists['module'])} calls from the module, {len(lists['floor'])} from the floor "
          f"(and {len(paths['module'])} / {len(paths['floor'])} path calls); "
          f"{len(unexpected)} unexpected difference(s)")
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
