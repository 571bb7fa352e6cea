"""Writing a file so that its final name only ever holds a complete file.

The content goes to a temporary file in the same folder, is flushed to the disk, and only then
takes the final name with `os.replace`, which is atomic within one file system.  A disk that
fills up, or any other failure on the way, leaves neither the final name nor the temporary
file behind.  A process killed while writing cannot remove its temporary file; its name carries
the process id (see `search.leftovers`), and the next file written into the folder removes it.
"""
from __future__ import annotations

import contextlib
import os
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

from ..search import leftovers


def write_atomically(path: Path, produce: Callable[[BinaryIO], object]) -> None:
    """Give `produce` a binary stream to write the whole content into, then publish it as
    `path`.  Whatever `produce` or the file system raises is raised again, with nothing left
    on the disk."""
    leftovers.sweep(path.parent, (leftovers.TEMPORARY,))
    temporary, stream = _create_temporary(path)
    try:
        with stream:
            produce(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise


def _create_temporary(path: Path) -> tuple[Path, BinaryIO]:
    # A fresh name, created exclusively, so that a leftover of a killed job is never written
    # into; and through open(), so that the file gets the usual permissions (a mkstemp file
    # would keep 0600 after the rename).
    while True:
        temporary = path.with_name(leftovers.owned_name(f".{path.name}", leftovers.TEMPORARY))
        try:
            return temporary, temporary.open("xb")
        except FileExistsError:
            continue
