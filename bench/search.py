"""Benchmark of the search engine: import and the reference commands at three sizes.

    .venv/bin/python bench/search.py                          # 10,000, 100,000 and 1,000,000
    .venv/bin/python bench/search.py --sizes 10000 --repeat 5 --no-write

For each size it writes fictional records with zelq_host/data/make_patents.py, every field of
the record filled but LOC (which only designs have), and keeps them in --data for the next run
under a name that changes with the generator, imports them with `python -m zelq_host import`
in a child interpreter whose home folder is a temporary one, and times each command in a fresh
child that opens the index: `Collection.find(command, 5)`, which lists 5 hits by relevance and
counts all of them.  The figure is the
median of --repeat runs after one warm-up run.  Peak memory of the import is sampled from /proc
every 0.2 s as the sum of the resident memory of the import process and its pool.
The table goes into bench/RESULTS.md and README.md between the search-bench markers.
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "zelq_host" / "data" / "make_patents.py"

def _passage(length: int = 500) -> str:
    """A passage to look for similar records by: the descriptions of records in Chinese that
    the generator makes with another seed, cut to `length` characters."""
    sys.path.insert(0, str(GENERATOR.parent))
    from make_patents import make_records  # type: ignore[import-not-found]
    sys.path.pop(0)
    texts = [rec["description"] for rec in make_records(seed=4242, count=40)
             if "技術領域" in rec["description"]]
    return "".join(texts)[:length]


SIMILAR = f'SIM="{_passage()}"'
COMMANDS = ["電池", "TI=電池 AND NOT PA=示例", "PD=20200101:20211231", "batter*",
            "電池 OR 馬達 OR 面板 OR solar OR wireless", "電池模組", "CL=電池", "鋰", "电池",
            "colo*r", "*charging", "PN=ZZ95*", "電池 AND 馬達 AND 面板", "NOT 電池",
            " OR ".join(["電池", "模組", "馬達", "面板", "solar", "wireless", "charging",
                         "battery", "散熱", "控制", "方法", "裝置", "結構", "系統", "材料",
                         "製造", "線圈", "感測", "顯示", "通訊"]),
            '"solid state"', "solid-state", "solid-", "usb充", "usb充電",
            "wireless ADJ charging", "電池 NEAR/5 模組", SIMILAR]
# How a command too long for the table is shown in it.
SHOWN = {SIMILAR: 'SIM="…"（500 字的段落）'}
# The full scan of every record through the regular expressions, before the index, at 1M.
BEFORE = {"電池": "5.1 s", "batter*": "9.7 s", "電池 OR 馬達 OR 面板 OR solar OR wireless": "31 s"}
# The SQLite FTS5 index (closest first in tiers, not BM25), before the tantivy index, at 1M.
FTS5 = {"電池": "9.1 ms", "TI=電池 AND NOT PA=示例": "13.2 ms", "PD=20200101:20211231": "10.9 ms",
        "batter*": "16.7 ms", "電池 OR 馬達 OR 面板 OR solar OR wireless": "24.3 ms",
        "電池模組": "13.2 ms", "import": "88.0 s", "import, peak memory (all processes)": "698 MiB",
        "index files": "2366 MiB"}
START, END = "<!-- search-bench:start -->", "<!-- search-bench:end -->"

TIMER = r"""
import json, statistics, sys, time
from pathlib import Path
from zelq_host.search.importer import open_collection
collection, _ = open_collection(Path(sys.argv[1]), progress=False)
figures = {}
for command in json.loads(sys.argv[2]):
    collection.find(command, 5)
    runs = []
    for _ in range(int(sys.argv[3])):
        started = time.perf_counter()
        found = collection.find(command, 5)
        runs.append(time.perf_counter() - started)
    figures[command] = {"ms": statistics.median(runs) * 1000, "min": min(runs) * 1000,
                        "max": max(runs) * 1000, "found": found.total}
print(json.dumps(figures))
"""


def _tree_rss(root: int) -> int:
    """Resident memory in bytes of a process and all its descendants."""
    children: dict[int, list[int]] = {}
    rss: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
        rss[int(entry)] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
    total, stack = 0, [root]
    while stack:
        pid = stack.pop()
        total += rss.get(pid, 0)
        stack.extend(children.get(pid, []))
    return total


def run_sampled(command: list[str], env: dict[str, str]) -> tuple[subprocess.CompletedProcess[str], int]:
    """Run the command to its end; what it did, and the peak of the resident memory of its
    process and all its descendants, sampled every 0.2 s."""
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, encoding="utf-8")
    peak = [0]

    def sample() -> None:
        while child.poll() is None:
            peak[0] = max(peak[0], _tree_rss(child.pid))
            time.sleep(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out, err = child.communicate()
    sampler.join()
    return subprocess.CompletedProcess(command, child.returncode, out, err), peak[0]


def import_collection(source: Path, env: dict[str, str]) -> dict[str, float]:
    started = time.perf_counter()
    done, peak = run_sampled([sys.executable, "-m", "zelq_host", "import", str(source)], env)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"import failed: {done.stderr}")
    return {"seconds": seconds, "peak_sum": peak}


def time_commands(source: Path, env: dict[str, str], repeat: int,
                  commands: list[str]) -> dict[str, dict[str, float]]:
    done = subprocess.run([sys.executable, "-c", TIMER, str(source), json.dumps(commands),
                           str(repeat)], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"timing failed: {done.stderr}")
    figures: dict[str, dict[str, float]] = json.loads(done.stdout)
    return figures


def _size(count: int) -> str:
    return f"{count:,}"


def table(results: dict[int, dict], commands: list[str]) -> str:
    sizes = sorted(results)
    head = ("| command | " + " | ".join(_size(s) for s in sizes)
            + " | FTS5 before, 1,000,000 | scan before, 1,000,000 |")
    lines = [head, "|" + " --- |" * (len(sizes) + 3)]
    for command in commands:
        cells = [f"{results[s]['commands'][command]['ms']:.1f} ms "
                 f"({results[s]['commands'][command]['found']:,} found)" for s in sizes]
        shown = SHOWN.get(command, command)
        lines.append(f"| `{shown}` | " + " | ".join(cells)
                     + f" | {FTS5.get(command, '')} | {BEFORE.get(command, '')} |")

    def row(name: str, cell: Callable[[dict[str, Any]], str]) -> None:
        lines.append(f"| {name} | " + " | ".join(cell(results[s]) for s in sizes)
                     + f" | {FTS5.get(name, '')} | |")

    row("import", lambda r: f"{r['import']['seconds']:.1f} s")
    row("import, peak memory (all processes)", lambda r: f"{r['import']['peak_sum'] / 2**20:.0f} MiB")
    row("collection file (JSON Lines)", lambda r: f"{r['source_bytes'] / 2**20:.0f} MiB")
    row("records file (SQLite)", lambda r: f"{r['index_bytes'] / 2**20:.0f} MiB")
    row("full-text index (tantivy folder)", lambda r: f"{r['text_bytes'] / 2**20:.0f} MiB")
    row("index files", lambda r: f"{(r['index_bytes'] + r['text_bytes']) / 2**20:.0f} MiB")
    return "\n".join(lines)


def replace_block(path: Path, block: str) -> None:
    text = path.read_text(encoding="utf-8")
    pattern = re.compile(re.escape(START) + ".*?" + re.escape(END), re.S)
    if not pattern.search(text):
        sys.exit(f"{path} has no {START} … {END} block")
    path.write_text(pattern.sub(lambda _: f"{START}\n{block}\n{END}", text), encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--data", type=Path, default=Path(tempfile.gettempdir()) / "zelq-bench")
    parser.add_argument("--no-write", action="store_true", help="print the table only")
    parser.add_argument("--commands", nargs="+", default=COMMANDS,
                        help="time these commands instead of the reference ones")
    args = parser.parse_args()
    args.data.mkdir(parents=True, exist_ok=True)
    results: dict[int, dict] = {}
    # Records of an older generator would measure fields that the records no longer have.
    version = hashlib.sha256(GENERATOR.read_bytes()).hexdigest()[:12]
    with tempfile.TemporaryDirectory(prefix="zelq-bench-home-") as home:
        env = dict(os.environ, HOME=home, PYTHONIOENCODING="utf-8")
        for count in args.sizes:
            source = args.data / f"patents-{count}-{version}.jsonl"
            if not source.exists():
                print(f"writing {count} records to {source}", file=sys.stderr)
                subprocess.run([sys.executable, str(GENERATOR), "--count", str(count),
                                "--out", str(source)], check=True)
            print(f"importing {count}", file=sys.stderr)
            imported = import_collection(source, env)
            figures = time_commands(source, env, args.repeat, args.commands)
            index = next(Path(home).rglob("*.sqlite3"))
            text = next(Path(home).rglob("*.tantivy"))
            results[count] = {"import": imported, "commands": figures,
                              "index_bytes": index.stat().st_size,
                              "text_bytes": sum(f.stat().st_size for f in text.iterdir()),
                              "source_bytes": source.stat().st_size}
            index.unlink()
            shutil.rmtree(text)
            print(json.dumps({count: results[count]}, ensure_ascii=False), file=sys.stderr)
    block = table(results, args.commands)
    print(block)
    if not args.no_write:
        replace_block(ROOT / "bench" / "RESULTS.md", block)
        replace_block(ROOT / "README.md", block)
    return 0


if __name__ == "__main__":
    sys.exit(main())
