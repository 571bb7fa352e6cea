"""What the extension module costs beyond the toolkit calls it makes, side by side with its floor.

    python bench/run.py [--repeat N] [--no-callgrind] [--markdown FILE]

Run it with the interpreter the module is installed in (scripts/setup.sh makes .venv). Every
figure is taken in fresh child interpreters on a private Xvfb display, with a throw-away home:

- import: `import GUI`, against importing the same modules in plain Python (customtkinter, PIL,
  the common module and the standard ones the module binds);
- construction: `GUI(...)` until the main loop first goes idle, against bench/floor_window.py,
  which makes the same customtkinter and common-module calls in the same order;
- poller: one run, idle and with an item, against the same calls in plain Python;
- peak memory: ru_maxrss of the construction child;
- callgrind: the instructions of construction and of 1,000 poller runs, and the share of them
  spent inside GUI*.so, the module's own code. Collection is switched on only inside a marker
  function that the measured block is called through, so start-up and imports do not count
  (needs valgrind and its header valgrind/callgrind.h, both in Debian's valgrind package).
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from virtual_display import start_xvfb

BENCH = Path(__file__).resolve().parent
# Callgrind's own switch, around the block only: valgrind names no function of a library that
# ctypes loads, so --toggle-collect cannot find this one by its name.
MARKER_SOURCE = """#include <valgrind/callgrind.h>
void zelq_bench_region(void (*body)(void)) {
    CALLGRIND_TOGGLE_COLLECT;
    body();
    CALLGRIND_TOGGLE_COLLECT;
}
"""
POLL_BATCH = 50
POLL_BATCHES = 10  # of each kind: 2 x 10 x 50 = 1,000 runs


# Child side --------------------------------------------------------------------------------

def _region():
    """Calls a block through the marker function when one is given, so that callgrind collects
    exactly that block; a plain call otherwise."""
    path = os.environ.get("ZELQ_BENCH_MARKER")
    if not path:
        return lambda body: body()
    import ctypes
    marker = ctypes.CDLL(path)
    callback_type = ctypes.CFUNCTYPE(None)

    def run(body):
        failure = []

        def guarded():
            try:
                body()
            except BaseException as error:  # ctypes would only print it
                failure.append(error)
        callback = callback_type(guarded)
        marker.zelq_bench_region(callback)
        if failure:
            raise failure[0]
    return run


def _subject(kind):
    """The GUI function and the module whose try_except_log it reads, module or floor."""
    if kind == "module":
        import GUI
        return GUI.GUI, GUI
    sys.path.insert(0, str(BENCH))
    import floor_window
    return floor_window.GUI, floor_window


def _channels():
    import queue
    import threading
    return ({"起始數據": queue.Queue(), "get_receipt": queue.Queue(), "end": queue.Queue()},
            {"get_receipt": threading.Event(), "end": threading.Event()})


def _at_first_idle(action):
    """Makes the main loop run `action(app)` when it first goes idle, then return."""
    import customtkinter
    original = customtkinter.CTk.mainloop

    def mainloop(app, *args, **kwargs):
        def idle():
            try:
                action(app)
            finally:
                app.quit()
        app.after_idle(idle)
        original(app, *args, **kwargs)
    customtkinter.CTk.mainloop = mainloop


def _peak_kib():
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child_import(kind):
    start = time.perf_counter()
    if kind == "module":
        import GUI  # noqa: F401
    else:
        # What the module's load steps import and make, in plain Python.
        import os as _os  # noqa: F401
        import shutil as _shutil  # noqa: F401
        import subprocess as _subprocess  # noqa: F401
        import tkinter  # noqa: F401
        import webbrowser  # noqa: F401

        import customtkinter  # noqa: F401
        from PIL import Image  # noqa: F401

        import korvath通用模組 as korvath
        korvath.Customtkinter_Model()
        # The attribute is looked up for its cost: the window takes the wrapper this way.
        korvath.Try_Except_Model().try_except_log  # noqa: B018
    return {"seconds": time.perf_counter() - start}


def child_construct(kind):
    gui, _ = _subject(kind)
    queues, events = _channels()
    seen = {}
    _at_first_idle(lambda app: seen.setdefault("idle", time.perf_counter()))
    region = _region()
    start = time.perf_counter()
    region(lambda: gui(queues, events))
    return {"seconds": seen["idle"] - start, "peak_kib": _peak_kib()}


def child_poll(kind):
    gui, owner = _subject(kind)
    queues, events = _channels()
    import customtkinter
    region = _region()
    pollers = []
    real_wrapper = owner.try_except_log

    def recording_wrapper(handler):
        wrapped = real_wrapper(handler)
        if getattr(handler, "__name__", "") == "aa":
            pollers.append(wrapped)
        return wrapped
    owner.try_except_log = recording_wrapper
    times = {"idle": [], "item": []}

    def textbox_of(app):
        stack = [app]
        while stack:
            widget = stack.pop()
            if isinstance(widget, customtkinter.CTkTextbox):
                return widget
            stack.extend(widget.winfo_children())
        raise LookupError("no text box")

    def measure(app):
        aa, = pollers
        textbox = textbox_of(app)

        def cancel_rearms():
            for timer in app.tk.splitlist(app.tk.call("after", "info")):
                app.tk.call("after", "cancel", timer)

        def batch(kind, record=True):
            if kind == "item":
                events["get_receipt"].set()
                for number in range(POLL_BATCH):
                    queues["get_receipt"].put(f"TW{number:07d}")
            else:
                events["get_receipt"].clear()

            def runs():
                for _ in range(POLL_BATCH):
                    aa()
            start = time.perf_counter()
            region(runs) if record else runs()
            if record:
                times[kind].append((time.perf_counter() - start) / POLL_BATCH)
            cancel_rearms()
            textbox.delete("1.0", "end")

        for _ in range(4):  # warm-up, not collected
            batch("idle", record=False)
            batch("item", record=False)
        for _ in range(POLL_BATCHES):
            batch("idle")
            batch("item")

    _at_first_idle(measure)
    gui(queues, events)
    return {kind: statistics.median(values) for kind, values in times.items()}


CHILDREN = {"import": child_import, "construct": child_construct, "poll": child_poll}


# Parent side -------------------------------------------------------------------------------

def run_child(env, what, kind, wrapper=()):
    command = [*wrapper, sys.executable, str(Path(__file__).resolve()), "--child", what, kind]
    proc = subprocess.run(command, env=env, capture_output=True, text=True, timeout=1800)
    if proc.returncode != 0:
        raise SystemExit(f"{what} {kind} failed ({proc.returncode}):\n{proc.stderr[-4000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def interleaved(env, what, repeat):
    """`repeat` runs of each kind, alternating, after one unmeasured run of each."""
    for kind in ("module", "floor"):
        run_child(env, what, kind)
    results = {"module": [], "floor": []}
    for _ in range(repeat):
        for kind in ("module", "floor"):
            results[kind].append(run_child(env, what, kind))
    return results


def instructions_by_object(path):
    """Exclusive Ir per object file from a callgrind output file."""
    names, totals = {}, defaultdict(int)
    current, skip_next = None, False
    events = None
    with open(path, encoding="utf-8", errors="replace") as data:
        for line in data:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith(("ob=", "cob=")):
                # Object names are given once, as "(id) name", wherever they first appear.
                key, _, value = line.rstrip("\n").partition("=")
                found = re.match(r"\((\d+)\)(?: (.*))?$", value)
                if found and found.group(2):
                    names[found.group(1)] = found.group(2)
                if key == "ob":
                    current = names[found.group(1)] if found else value
            elif line.startswith("calls="):
                skip_next = True  # the next cost line is the call's inclusive cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                fields = line.split()
                if len(fields) > 1:
                    totals[current] += int(fields[1 + events.index("Ir")])
    return dict(totals)


def callgrind(env, what, kind, directory):
    out = Path(directory) / f"callgrind.{what}.{kind}.out"
    wrapper = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               f"--callgrind-out-file={out}"]
    run_child(env, what, kind, wrapper)
    by_object = instructions_by_object(out)
    total = sum(by_object.values())
    own = sum(ir for name, ir in by_object.items()
              if name and os.path.basename(name).startswith("GUI") and name.endswith(".so"))
    top = sorted(by_object.items(), key=lambda item: -item[1])[:6]
    return {"total": total, "own": own, "top": [(os.path.basename(n or "?"), ir) for n, ir in top]}


def ratio(a, b):
    return f"{a / b:.3f}" if b else "-"


def spread(values, scale, unit):
    return (f"{statistics.median(values) * scale:.1f} {unit} "
            f"({min(values) * scale:.1f}–{max(values) * scale:.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=15, help="runs of each child (15)")
    parser.add_argument("--no-callgrind", action="store_true", help="skip the callgrind runs")
    parser.add_argument("--markdown", help="also write the table to this file")
    args = parser.parse_args()
    if args.child:
        what, kind = args.child
        print(json.dumps(CHILDREN[what](kind)))
        return

    work = tempfile.mkdtemp(prefix="zelq-bench-")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, HOME=os.path.join(work, "home"),
               PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8")
    os.mkdir(env["HOME"])
    rows = []
    try:
        started = time.monotonic()
        imports = interleaved(env, "import", args.repeat)
        builds = interleaved(env, "construct", args.repeat)
        polls = interleaved(env, "poll", max(3, args.repeat // 5))
        module_s = [r["seconds"] for r in imports["module"]]
        floor_s = [r["seconds"] for r in imports["floor"]]
        rows.append(("`import GUI`", spread(module_s, 1e3, "ms"), spread(floor_s, 1e3, "ms"),
                     ratio(statistics.median(module_s), statistics.median(floor_s))))
        module_s = [r["seconds"] for r in builds["module"]]
        floor_s = [r["seconds"] for r in builds["floor"]]
        rows.append(("`GUI(...)` until the main loop first goes idle", spread(module_s, 1e3, "ms"),
                     spread(floor_s, 1e3, "ms"),
                     ratio(statistics.median(module_s), statistics.median(floor_s))))
        for kind, label in (("idle", "idle"), ("item", "with an item")):
            module_s = [r[kind] for r in polls["module"]]
            floor_s = [r[kind] for r in polls["floor"]]
            rows.append((f"one poller run, {label}", spread(module_s, 1e6, "µs"),
                         spread(floor_s, 1e6, "µs"),
                         ratio(statistics.median(module_s), statistics.median(floor_s))))
        module_kib = [r["peak_kib"] for r in builds["module"]]
        floor_kib = [r["peak_kib"] for r in builds["floor"]]
        rows.append(("peak memory of the construction child (ru_maxrss)",
                     spread(module_kib, 1 / 1024, "MiB"), spread(floor_kib, 1 / 1024, "MiB"),
                     ratio(statistics.median(module_kib), statistics.median(floor_kib))))
        details = []
        if not args.no_callgrind:
            if shutil.which("valgrind") is None:
                raise SystemExit("valgrind is not installed (Debian: valgrind); or --no-callgrind")
            marker = Path(work) / "marker.so"
            (Path(work) / "marker.c").write_text(MARKER_SOURCE)
            subprocess.run(["cc", "-shared", "-fPIC", "-O0", "-o", str(marker),
                            str(Path(work) / "marker.c")], check=True)
            cg_env = dict(env, ZELQ_BENCH_MARKER=str(marker))
            for what, label in (("construct", "construction"),
                                ("poll", "1,000 poller runs (500 idle, 500 with an item)")):
                module_cg = callgrind(cg_env, what, "module", work)
                floor_cg = callgrind(cg_env, what, "floor", work)
                rows.append((f"instructions (millions), {label}",
                             f"{module_cg['total'] / 1e6:.1f}", f"{floor_cg['total'] / 1e6:.1f}",
                             ratio(module_cg["total"], floor_cg["total"])))
                rows.append((f"share of them inside GUI*.so, {label}",
                             f"{100 * module_cg['own'] / module_cg['total']:.2f} %", "-", "-"))
                details.append((label, module_cg["top"], floor_cg["top"]))
        elapsed = time.monotonic() - started
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    width = max(len(r[0]) for r in rows)
    lines = ["| measure | module | floor | module / floor |", "| --- | --- | --- | --- |"]
    lines += [f"| {name} | {module} | {floor} | {r} |" for name, module, floor, r in rows]
    for name, module, floor, r in rows:
        print(f"{name:<{width}}  {module:>28}  {floor:>28}  {r:>8}")
    for label, module_top, floor_top in details:
        print(f"\nwhere the instructions go, {label}:")
        print("  module: " + ", ".join(f"{n} {ir / 1e6:.1f}M" for n, ir in module_top))
        print("  floor:  " + ", ".join(f"{n} {ir / 1e6:.1f}M" for n, ir in floor_top))
    print(f"\nmedian (min–max) of {args.repeat} fresh interpreters each for import and "
          f"construction, {max(3, args.repeat // 5)} for the poller; {elapsed:.0f} s")
    if args.markdown:
        Path(args.markdown).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
