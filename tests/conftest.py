"""Shared fixtures: a private X server and a throw-away home folder.

Every test session gets its own Xvfb display, so windows never reach a real screen, and HOME
points into a temporary folder, because the working folders live there off Windows and
customtkinter copies its fonts there.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

_session_home = tempfile.mkdtemp(prefix="zelq-home-")
os.environ["HOME"] = _session_home


def _start_xvfb():
    if shutil.which("Xvfb") is None:
        raise RuntimeError("Xvfb is not installed; run the README's test command")
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


_xvfb, os.environ["DISPLAY"] = _start_xvfb()


def pytest_unconfigure(config):
    _xvfb.terminate()
    _xvfb.wait(timeout=10)
    shutil.rmtree(_session_home, ignore_errors=True)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh, empty home folder for one test."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture
def subprocess_env(home):
    """Environment for a child interpreter: same display, the test's home."""
    env = dict(os.environ)
    env["PYTHONIOENCODING"] = "utf-8"
    return env
