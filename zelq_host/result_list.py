"""The result list of one search job, as a CSV file in the working folder.

UTF-8 with a byte-order mark, because spreadsheet programs on Windows take a CSV without one
for the local code page.  The job's command and report settings head the file, so the list
can be read later without the window.
"""
from __future__ import annotations

import csv
import datetime
import itertools
import os
from pathlib import Path
from typing import Sequence

from .collection import Patent
from .workfolder import working_folder

# The settings of the start request that the report carries, in the order they are sent.
SETTING_KEYS = ("文字大小比例", "中文文字字體", "英文文字字體", "分析最接近專利數量")
COLUMNS = ("序號", "公告號", "名稱", "申請人", "發明人", "IPC", "申請日", "公告日", "摘要")


def write_result_list(request: dict, hits: Sequence[Patent], found: int,
                      when: datetime.datetime | None = None) -> Path:
    """Write the listed hits of one job; `found` is how many matched before the bound."""
    when = when or datetime.datetime.now()
    folder = Path(working_folder())
    os.makedirs(folder, exist_ok=True)
    stamp = when.strftime("%Y%m%d-%H%M%S")
    for attempt in itertools.count(1):
        suffix = "" if attempt == 1 else f"_{attempt}"
        path = folder / f"檢索列表_{stamp}{suffix}.csv"
        try:
            # "x": two jobs in the same second must not overwrite each other's list.
            handle = open(path, "x", encoding="utf-8-sig", newline="")
        except FileExistsError:
            continue
        with handle:
            writer = csv.writer(handle)
            writer.writerow(("檢索指令", request.get("檢索指令", "")))
            writer.writerow(("檢索時間", when.isoformat(timespec="seconds")))
            for key in SETTING_KEYS:
                writer.writerow((key, request.get(key, "")))
            writer.writerow(("符合筆數", found))
            writer.writerow(("列出筆數", len(hits)))
            writer.writerow(())
            writer.writerow(COLUMNS)
            for rank, hit in enumerate(hits, start=1):
                writer.writerow((rank, hit.number, hit.title, hit.applicant, hit.inventors,
                                 hit.ipc, hit.filing_date, hit.publication_date, hit.abstract))
        return path
