"""Temporary files and folders that name their owner, and the removal of those left behind.

An import stages its records in a folder and builds its index in a partial file; a job writes
each of its files under a hidden temporary name first.  Each of these names carries the id of
the process that made it, as `<base>.<pid>.<tag><suffix>`, with a random tag.  A process that
ends normally removes its own; one killed by a signal or by the out-of-memory killer cannot, so
the next import, the next start and the next job remove every such name in their folder whose
process no longer runs (`sweep`).  A name whose process id runs is left alone, even when the id
has since gone to another program: it is removed once that one has ended too.
"""
from __future__ import annotations

import contextlib
import os
import re
import secrets
import shutil
import sys
from pathlib import Path

# Partial index files and staging folders in the index folder; hidden temporaries of a job's
# files, and of an index's checksum, beside the file they become.
PARTIAL = ".part"
STAGING = ".stage"
TEMPORARY = ".tmp"
_OWNED = re.compile(r"^(?P<base>.+)\.(?P<pid>[0-9]+)\.(?P<tag>[0-9a-z_]+)(?P<suffix>\.[a-z]+)$")


def owned_name(base: str, suffix: str) -> str:
    """A fresh name that names this process as its owner."""
    return f"{base}.{os.getpid()}.{secrets.token_hex(4)}{suffix}"


def owner_of(name: str, suffixes: tuple[str, ...]) -> int | None:
    """The process id in a name made by `owned_name` with one of the suffixes, else None."""
    match = _OWNED.match(name)
    if match is None or match["suffix"] not in suffixes:
        return None
    return int(match["pid"])


def sweep(folder: Path, suffixes: tuple[str, ...]) -> list[Path]:
    """Remove the files and folders in `folder` that were named with one of the suffixes by a
    process that has ended; the paths removed.  Whatever cannot be removed stays, silently: it
    is tried again next time."""
    removed: list[Path] = []
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    for name in names:
        owner = owner_of(name, suffixes)
        if owner is None or is_running(owner):
            continue
        path = folder / name
        with contextlib.suppress(OSError):
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path)
            else:
                path.unlink()
            removed.append(path)
    return removed


def is_running(pid: int) -> bool:
    """Whether a process with this id runs (a zombie that its parent has not yet reaped
    counts as running); unsure counts as running."""
    if pid <= 0:
        return True
    if sys.platform == "win32":
        return _is_running_on_windows(pid)
    try:
        # Signal 0 sends nothing; it only checks that the process exists.
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        # Another user's process: it exists.
        return True
    return True


if sys.platform == "win32":
    import ctypes

    _QUERY_LIMITED_INFORMATION = 0x1000
    _STILL_ACTIVE = 259
    _INVALID_PARAMETER = 87

    def _is_running_on_windows(pid: int) -> bool:
        # os.kill on Windows terminates the process whatever the signal, so it cannot be used
        # to ask; the process is opened and its exit code read instead.
        kernel = ctypes.windll.kernel32
        handle = kernel.OpenProcess(_QUERY_LIMITED_INFORMATION, False, pid)
        if not handle:
            # No such process, or one this user may not open (which exists).
            return bool(kernel.GetLastError() != _INVALID_PARAMETER)
        try:
            code = ctypes.c_ulong()
            if not kernel.GetExitCodeProcess(handle, ctypes.byref(code)):
                return True
            return code.value == _STILL_ACTIVE
        finally:
            kernel.CloseHandle(handle)
