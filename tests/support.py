"""What the window tests and the host tests both need: the protocol's marker and start request,
real input through xdotool, waiting for a condition, the processes and open files that /proc
shows, and a widget's descendants.

Nothing here imports the module or the host, so either side's tests can use it.
"""
import contextlib
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

MARKER = "$$$檢索報告完成$$$"


def start_request(command, bound=5, *, ratio=1, chinese="標楷體", latin="Calibri"):
    """A start request as the window sends one: the four settings, then the command. The
    defaults are the settings record's own."""
    return {"文字大小比例": ratio, "中文文字字體": chinese, "英文文字字體": latin,
            "分析最接近專利數量": bound, "檢索指令": command}


# Input -----------------------------------------------------------------------------------------

def xdotool(*args):
    """Real input from the X server's test extension, as a keyboard or a mouse sends it; returns
    what xdotool printed."""
    if shutil.which("xdotool") is None:
        pytest.fail("xdotool is not installed; the project's set-up script installs it")
    return subprocess.run(["xdotool", *[str(a) for a in args]], check=True, capture_output=True,
                          text=True, timeout=20).stdout


# Waiting ---------------------------------------------------------------------------------------

def yield_until(condition, timeout=10.0, step=20):
    """Generator for a window's script: lets Tk run `step` ms at a time until condition()
    holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {condition}")
        yield step


def wait_for(condition, timeout, what, seen=None, step=0.2):
    """Blocks until `condition` returns a true value, and returns it; when time runs out, the
    failure names `what` and tells what `seen` returns, the last thing found instead."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}"
                        + (f"; last seen: {seen()!r}" if seen else ""))
        time.sleep(step)


# Processes and files, as /proc shows them ------------------------------------------------------

def with_default_stop_signals():
    """In a child about to start (a preexec_fn): Ctrl+C, a hang-up and SIGTERM back to their
    default effect, which a test that sends them expects.  A shell that starts a run in the
    background without job control, or nohup, leaves them ignored, and an ignored signal stays
    ignored across exec."""
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def process_status(pid):
    """The fields of /proc/<pid>/stat after the command name (state, ppid, pgrp, session, …),
    or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def process_running(pid):
    """True while the process exists and is not a zombie."""
    fields = process_status(pid)
    return fields is not None and fields[0] != "Z"


def session_members(session):
    """(pid, command line) of the live processes of the session."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = process_status(entry)
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields is not None and fields[0] != "Z" and int(fields[3]) == session:
            found.append((int(entry), command))
    return found


def open_files_under(folder):
    """The files of `folder` that this process holds open, by name."""
    names = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):  # the listing's own descriptor is gone by now
            target = Path(os.readlink(f"/proc/self/fd/{fd}"))
            if target.parent == Path(folder).resolve():
                names.append(target.name)
    return sorted(names)


# Widgets ---------------------------------------------------------------------------------------

def descendants(widget):
    """Every widget below `widget`, depth first."""
    for child in widget.winfo_children():
        yield child
        yield from descendants(child)
