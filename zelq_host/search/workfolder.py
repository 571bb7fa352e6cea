"""Where the product's working folder is, on Windows and elsewhere.

The window's folder button opens this folder, so the worker's result lists and the imported
indexes go there.  The choice is made at every call, from `sys.platform` and the home folder of
that moment.
"""
import os
import sys

PRODUCT = "ZELQ專利檢索軟體"


def working_folder() -> str:
    """The folder path, with its trailing separator; it may not exist yet."""
    # The window's module makes and opens this same folder from its own copy of this rule
    # (`output_folders` and `open_working_folder` in model/platform.cpp, in C++, which cannot
    # import it from here): if the two differ, the folder button opens a folder the reports
    # are not in.  A change here is a change there, in the same commit.
    if sys.platform == "win32":
        return f"C:/korvath/{PRODUCT}/"
    return os.path.join(os.path.expanduser("~"), "korvath", PRODUCT) + "/"
