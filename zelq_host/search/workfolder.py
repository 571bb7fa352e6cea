"""Where the product's working folder is, on Windows and elsewhere.

The window's folder button opens this folder, so the worker's result lists and the imported
indexes go there.  The choice is made at every call, from `sys.platform` and the home folder of
that moment.
"""
import os
import sys
from pathlib import Path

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


def blocked_because(folder: str) -> str | None:
    """What stands where `folder`, or a folder above it, should be: a file, a link to a
    file, or a link to nothing; None when nothing is in the way."""
    # The first part from the top that is not a folder is the one in the way.
    for part in reversed([folder, *map(str, Path(folder).parents)]):
        if os.path.isdir(part) or not os.path.lexists(part):
            continue
        if os.path.islink(part):
            target = os.readlink(part)
            if not os.path.exists(part):
                return f"路徑上的「{part}」是符號連結，指向不存在的「{target}」"
            return f"路徑上的「{part}」是符號連結，指向檔案「{target}」，不是資料夾"
        return "路徑上有同名的檔案，不是資料夾"
    return None
