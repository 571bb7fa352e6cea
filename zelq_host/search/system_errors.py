"""Why a file could not be read or written, in the user's words.

The operating system's own texts (`strerror`) are English whatever the user's language, so the
reasons a user meets most often are said here in Traditional Chinese; any other keeps the
system's text.
"""
from __future__ import annotations

import errno
import sqlite3

_BY_ERRNO = {
    errno.ENOENT: "找不到檔案或資料夾",
    errno.EACCES: "沒有權限",
    errno.EPERM: "不允許這項操作",
    errno.EISDIR: "這是資料夾，不是檔案",
    errno.ENOTDIR: "路徑中有一段不是資料夾",
    errno.EEXIST: "已有同名的檔案",
    errno.ENOSPC: "磁碟空間不足",
    errno.EROFS: "唯讀的檔案系統",
    errno.EIO: "讀寫裝置時發生錯誤",
    errno.ENAMETOOLONG: "檔名或路徑太長",
    errno.ELOOP: "路徑中的捷徑（符號連結）太多層",
    errno.EMFILE: "同時開啟的檔案太多",
    errno.EBUSY: "檔案正被其他程式使用",
}
# SQLite's result codes for the failures of a disk, not of a query.
_BY_SQLITE_CODE = {
    "SQLITE_FULL": _BY_ERRNO[errno.ENOSPC],
    "SQLITE_READONLY": "檔案或資料夾是唯讀的",
    "SQLITE_CANTOPEN": "無法開啟資料庫檔案",
    "SQLITE_IOERR": _BY_ERRNO[errno.EIO],
    "SQLITE_PERM": _BY_ERRNO[errno.EACCES],
}


def reason(error: BaseException) -> str:
    """The reason that `error` (an OSError or an SQLite error) gives, for a user."""
    if isinstance(error, OSError):
        known = _BY_ERRNO.get(error.errno) if error.errno is not None else None
        return known or error.strerror or str(error)
    if isinstance(error, sqlite3.Error):
        # Extended codes such as SQLITE_IOERR_WRITE belong to their primary code.
        name = getattr(error, "sqlite_errorname", None) or ""
        for code, text in _BY_SQLITE_CODE.items():
            if name == code or name.startswith(code + "_"):
                return text
    return str(error) or type(error).__name__
