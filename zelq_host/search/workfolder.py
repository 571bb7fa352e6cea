"""Where the product's working folder is, on Windows and elsewhere.

The window's folder button opens this folder, so the worker's result lists go there.  The
choice is made at every call, from `sys.platform` and the home folder of that moment.
"""
import os
import sys

PRODUCT = "ZELQ專利檢索軟體"


def working_folder() -> str:
    """The folder path, with its trailing separator; it may not exist yet."""
    if sys.platform == "win32":
        return f"C:/korvath/{PRODUCT}/"
    return os.path.join(os.path.expanduser("~"), "korvath", PRODUCT) + "/"
