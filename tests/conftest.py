"""Shared fixtures: a private X server and a throw-away home folder.

Every test session gets its own Xvfb display, so windows never reach a real screen, and HOME
points into a temporary folder, because the working folders live there off Windows and
customtkinter copies its fonts there.
"""
import logging
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
from virtual_display import start_xvfb

_session_home = tempfile.mkdtemp(prefix="zelq-home-")
os.environ["HOME"] = _session_home
# Property tests keep their example store and caches there too, out of the project tree.
os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = os.path.join(_session_home, ".hypothesis")
# Tk on Windows and macOS draws on the desktop session the tests run in; only X11 needs a
# server of its own.
_xvfb = None
if sys.platform.startswith("linux"):
    _xvfb, os.environ["DISPLAY"] = start_xvfb()


def pytest_unconfigure(config):
    if _xvfb is not None:
        _xvfb.terminate()
        _xvfb.wait(timeout=10)
    shutil.rmtree(_session_home, ignore_errors=True)


@pytest.fixture
def handler_failures():
    """Wrapped handlers log their failures instead of raising; a logged failure fails the test
    unless the test takes it out of this list."""
    failures = []
    catcher = logging.Handler(logging.ERROR)
    catcher.emit = failures.append
    logger = logging.getLogger("korvath通用模組")
    logger.addHandler(catcher)
    yield failures
    logger.removeHandler(catcher)
    assert not failures, [record.getMessage() for record in failures]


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
