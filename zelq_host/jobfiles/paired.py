"""What a job with hits leaves in the working folder: its report and its result list.

The two files share one stem, `檢索報告_<stamp>.docx` beside `檢索列表_<stamp>.csv`, with the
same `_2`, `_3` … suffix when either name is taken, so that they pair up.  Each is written
whole or not at all; a file that cannot be written costs the user one display item that says
which and why, and the job goes on to its marker.
"""
from __future__ import annotations

import datetime
import itertools
import os
from pathlib import Path

from ..protocol import Request
from ..search import system_errors
from ..search.records import Found
from ..search.workfolder import blocked_because, working_folder
from .report import Searched, job_of, write_report
from .result_list import write_result_list


def paired_paths(folder: Path, when: datetime.datetime) -> tuple[Path, Path]:
    """The report's and the list's paths: the first suffix under which neither exists."""
    stamp = when.strftime("%Y%m%d-%H%M%S")
    for attempt in itertools.count(1):
        stem = stamp if attempt == 1 else f"{stamp}_{attempt}"
        report, listing = folder / f"檢索報告_{stem}.docx", folder / f"檢索列表_{stem}.csv"
        if not (os.path.lexists(report) or os.path.lexists(listing)):
            return report, listing
    raise AssertionError("unreachable")


def write_job_files(request: Request, found: Found,
                    when: datetime.datetime | None = None, *, searched: Searched | None = None,
                    template: str | None = None) -> list[str]:
    """Write the report and the list of a job that found `found` in `searched`, the report on
    the base of the .docx `template` if given (else of the one the request names, if any); the
    display items that follow the hits.  The
    last one names the report when it was written."""
    when = when or datetime.datetime.now()
    ratio_item = request.ratio_line()
    items = [] if ratio_item is None else [ratio_item]
    folder = Path(working_folder())
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        # A file where the folder (or one above it) should be says only "File exists", and
        # a link to nothing above it "No such file or directory".
        why = blocked_because(str(folder)) or _why(error)
        return [*items, f"工作資料夾無法建立，檢索報告與檢索列表都未寫入：{folder}（{why}）"]
    report, listing = paired_paths(folder, when)
    try:
        write_result_list(listing, found.hits)
    except Exception as error:  # the report may still be written
        items.append(f"檢索列表無法寫入：{listing.name}（{_why(error)}）")
    try:
        # The template given here, else the one chosen in the window, else none.
        notes = write_report(report, job_of(request, found, when, searched),
                             template=template if template is not None else request.template)
    except Exception as error:
        items.append(f"檢索報告無法寫入：{report.name}（{_why(error)}）")
    else:
        items += [*notes, f"報告已存：{report.name}"]
    return items


def _why(error: Exception) -> str:
    if isinstance(error, OSError) and error.errno is not None:
        return system_errors.reason(error)
    return f"{type(error).__name__}: {error}"
