"""Benchmark of importing a CSV export: 1,000,000 generated records, every field filled.

    .venv/bin/python bench/import_csv.py                      # 1,000,000 records
    .venv/bin/python bench/import_csv.py --count 100000

The records are those of zelq_host/data/make_patents.py (the JSON Lines file that
bench/search.py keeps in --data, written if missing), written as a Taiwanese office's CSV
export: Chinese column names, 民國 dates (112/05/01) for the filing and grant dates and
Western ones (2023/5/1) for the publication dates, names and codes separated by "; ", priority
claims as "US 17/123,456 2022-01-05" separated by "；", claims and descriptions over several
lines.  The file is imported with `/usr/bin/time -v python -m zelq_host import FILE` in a home
folder of its own; the wall-clock time and the largest single process (ru_maxrss) are time's,
and the sum of the resident memory of the import and its pool is sampled from /proc every
0.2 s, as bench/search.py does.
"""
from __future__ import annotations

import argparse
import csv
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from search import GENERATOR, run_sampled

HEADER = ["公告號", "公告日", "公開號", "公開日", "申請號", "申請日", "專利名稱", "摘要",
          "申請專利範圍", "說明書", "專利權人", "發明人", "代理人", "IPC", "CPC", "LOC", "優先權",
          "專利類型"]


def roc(iso: str) -> str:
    if not iso:
        return ""
    day = datetime.date.fromisoformat(iso)
    return f"{day.year - 1911}/{day:%m/%d}"


def western(iso: str) -> str:
    if not iso:
        return ""
    day = datetime.date.fromisoformat(iso)
    return f"{day.year}/{day.month}/{day.day}"


def row_of(record: dict) -> list[str]:
    return [record["grant_number"], roc(record["grant_date"]), record["pub_number"],
            western(record["pub_date"]), record["application_number"],
            roc(record["filing_date"]), record["title"], record["abstract"], record["claims"],
            record["description"], record["applicant"], "; ".join(record["inventors"]),
            "; ".join(record["agent"]), "; ".join(record["ipc"]), "; ".join(record["cpc"]),
            "; ".join(record["loc"]),
            "；".join(" ".join(part for part in (claim["country"], claim["number"],
                                                claim["date"]) if part)
                     for claim in record["priorities"]),
            record["patent_type"]]


def write_csv(records: Path, target: Path) -> None:
    with open(records, encoding="utf-8") as lines, \
            open(target, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\r\n")
        writer.writerow(HEADER)
        for line in lines:
            writer.writerow(row_of(json.loads(line)))


def import_with_time(source: Path, env: dict[str, str]) -> dict[str, object]:
    done, peak = run_sampled(["/usr/bin/time", "-v", sys.executable, "-m", "zelq_host",
                              "import", str(source)], env)
    out, err = done.stdout, done.stderr
    if done.returncode != 0:
        sys.exit(f"import failed:\n{out}\n{err}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", err)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    assert wall and rss, err
    seconds = sum(float(part) * 60 ** place
                  for place, part in enumerate(reversed(wall.group(1).split(":"))))
    return {"summary": out.splitlines()[0], "seconds": seconds,
            "max_rss_mib": int(rss.group(1)) / 1024, "peak_sum_mib": peak / 2**20}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--data", type=Path, default=Path(tempfile.gettempdir()) / "zelq-bench")
    args = parser.parse_args()
    args.data.mkdir(parents=True, exist_ok=True)
    version = hashlib.sha256(GENERATOR.read_bytes()).hexdigest()[:12]
    records = args.data / f"patents-{args.count}-{version}.jsonl"
    if not records.exists():
        print(f"writing {args.count} records to {records}", file=sys.stderr)
        subprocess.run([sys.executable, str(GENERATOR), "--count", str(args.count),
                        "--out", str(records)], check=True)
    source = args.data / f"patents-{args.count}-{version}.csv"
    if not source.exists():
        print(f"writing {source}", file=sys.stderr)
        write_csv(records, source)
    with tempfile.TemporaryDirectory(prefix="zelq-bench-home-") as home:
        env = dict(os.environ, HOME=home, PYTHONIOENCODING="utf-8")
        figures = import_with_time(source, env)
        index = next(Path(home).rglob("*.sqlite3"))
        figures["index_mib"] = index.stat().st_size / 2**20
    figures["csv_mib"] = source.stat().st_size / 2**20
    print(json.dumps(figures, ensure_ascii=False, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
