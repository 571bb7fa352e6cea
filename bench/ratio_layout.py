"""How long a word processor takes to lay out a job's report at each text-size ratio.

Writes the report of one demo search at each ratio with the job files' own writer, then times
LibreOffice converting it to PDF (headless, so the whole document is laid out), each in a
profile of its own.  Needs LibreOffice (`soffice`), which nothing else of the project needs.

    .venv/bin/python bench/ratio_layout.py [--count 5] [--timeout 240] RATIO ...
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from zelq_host.jobfiles.report import job_of, write_report
from zelq_host.protocol import parse_request
from zelq_host.search.importer import load


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=5, help="hits in the report")
    parser.add_argument("--command", default="NOT PA=示例")
    parser.add_argument("--timeout", type=float, default=240.0)
    parser.add_argument("ratios", type=float, nargs="+")
    args = parser.parse_args()
    soffice = shutil.which("soffice")
    if soffice is None:
        sys.exit("LibreOffice (soffice) is not installed")
    collection = load(None)[0]
    found = collection.find(args.command, args.count)
    print(f"{len(found.hits)} hits of {args.command!r}; LibreOffice {soffice}")
    print("| ratio | pages | seconds to PDF |")
    print("| --- | --- | --- |")
    with tempfile.TemporaryDirectory() as folder:
        for ratio in args.ratios:
            request = parse_request({"文字大小比例": ratio, "中文文字字體": "標楷體",
                                     "英文文字字體": "Calibri",
                                     "分析最接近專利數量": args.count, "檢索指令": args.command})
            assert not isinstance(request, str), request
            report = Path(folder) / f"report-{ratio:g}.docx"
            write_report(report, job_of(request, found, datetime.datetime(2027, 1, 1)))
            profile = Path(folder) / f"profile-{ratio:g}"
            started = time.monotonic()
            try:
                subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless",
                                "--convert-to", "pdf", "--outdir", folder, str(report)],
                               check=True, capture_output=True, timeout=args.timeout,
                               env=dict(os.environ, HOME=folder))
                seconds = f"{time.monotonic() - started:.1f}"
                pdf = report.with_suffix(".pdf").read_bytes()
                pages = str(len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", pdf)))
            except subprocess.TimeoutExpired:
                seconds, pages = f"over {args.timeout:g}", "?"
            print(f"| {ratio:g} | {pages} | {seconds} |", flush=True)


if __name__ == "__main__":
    main()
