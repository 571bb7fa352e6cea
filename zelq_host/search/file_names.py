"""A file's name as the messages show it.

A name that is not valid in the file system's encoding (Big5 bytes from a Windows archive on a
UTF-8 system) reaches Python with its undecodable bytes as lone surrogates, which no console,
log or database can write.  Messages show such bytes as replacement characters instead.
"""
from __future__ import annotations

import os
from pathlib import Path


def shown(path: Path | str) -> str:
    return os.fsencode(path).decode("utf-8", "replace")
