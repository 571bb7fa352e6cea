"""Benchmark of the two ways to find a damaged index before it answers: a checksum of the whole
file, and SQLite's own `PRAGMA quick_check`; and which damage each of them sees.

    .venv/bin/python bench/index_check.py                      # 1,000,000 records
    .venv/bin/python bench/index_check.py --count 100000 --repeat 5
    .venv/bin/python bench/index_check.py --index PATH.sqlite3  # an index already built

It writes the fictional records with zelq_host/data/make_patents.py (kept in --data), imports
them with `python -m zelq_host import` in a child whose home folder is a temporary one, and then
times each check in a fresh child, once cold-ish (the first run) and then warm (the median of
--repeat runs, the file in the page cache).  Then it overwrites 16 pages in the middle of a
copy of the index, with random bytes and with other pages of the same file, or changes one
stored year, and tells whether each check notices, and what `PD>=2020` counts on the damaged
copy.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

TIMER = r"""
import json, sqlite3, statistics, sys, time
from pathlib import Path
from zelq_host.search import integrity
path, repeat = Path(sys.argv[1]), int(sys.argv[2])

def checksum():
    return integrity.checksum(path)

def quick_check():
    db = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
    try:
        return db.execute("PRAGMA quick_check").fetchall()
    finally:
        db.close()

figures = {}
for name, check in [("checksum", checksum), ("quick_check", quick_check)]:
    runs = []
    for _ in range(repeat + 1):
        started = time.perf_counter()
        check()
        runs.append(time.perf_counter() - started)
    figures[name] = {"first": runs[0], "median": statistics.median(runs[1:])}
print(json.dumps(figures))
"""

DAMAGE = r"""
import json, os, sqlite3, sys
from pathlib import Path
from zelq_host.search import integrity
from zelq_host.search.collection import Collection
path, good = Path(sys.argv[1]), sys.argv[2]
db = sqlite3.connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
try:
    quick = db.execute("PRAGMA quick_check").fetchall()
except sqlite3.DatabaseError as error:
    quick = [(f"raised {error}",)]
db.close()
try:
    total = Collection.open_index(path).find("PD>=2020", 5).total
except sqlite3.DatabaseError as error:
    total = f"raised {error}"
print(json.dumps({"checksum sees it": integrity.checksum(path) != good,
                  "quick_check sees it": quick != [("ok",)], "quick_check": quick[:3],
                  "PD>=2020 on the damaged copy": total}, ensure_ascii=False))
"""

COUNT = r"""
import sys
from pathlib import Path
from zelq_host.search.collection import Collection
print(Collection.open_index(Path(sys.argv[1])).find("PD>=2020", 5).total)
"""


def build(count: int, data: Path, home: Path, env: dict[str, str]) -> Path:
    source = data / f"patents-{count}.jsonl"
    if not source.exists():
        print(f"writing {count} records to {source}", file=sys.stderr)
        subprocess.run([sys.executable, str(ROOT / "zelq_host/data/make_patents.py"),
                        "--count", str(count), "--out", str(source)], check=True)
    print(f"importing {count}", file=sys.stderr)
    subprocess.run([sys.executable, "-m", "zelq_host", "import", str(source)], env=env,
                   check=True, capture_output=True)
    return next(home.rglob("*.sqlite3"))


def damage(index: Path, copy: Path, how: str, pages: int = 16) -> None:
    """Overwrite `pages` pages in the middle of a copy: with random bytes, or with the pages
    found a quarter of the file further on (well-formed pages in the wrong place); or change
    one publication year stored in the second half of the file, a page that stays well formed."""
    shutil.copyfile(index, copy)
    size = copy.stat().st_size
    page = 4096
    middle = (size // 2) // page * page
    with open(copy, "r+b") as handle:
        if how == "one value":
            handle.seek(middle)
            data = handle.read(64 << 20)
            where = middle + data.index(b"2016-")
            handle.seek(where)
            handle.write(b"2019-")
            return
        if how == "random bytes":
            content = os.urandom(pages * page)
        else:
            handle.seek(middle + (size // 4) // page * page)
            content = handle.read(pages * page)
        handle.seek(middle)
        handle.write(content)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--data", type=Path, default=Path(tempfile.gettempdir()) / "zelq-bench")
    parser.add_argument("--index", type=Path, help="an index built before, instead of --count")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zelq-bench-home-") as folder:
        home = Path(folder)
        env = dict(os.environ, HOME=folder, PYTHONIOENCODING="utf-8")
        if args.index is None:
            args.data.mkdir(parents=True, exist_ok=True)
            index = build(args.count, args.data, home, env)
        else:
            index = args.index
        done = subprocess.run([sys.executable, "-c", TIMER, str(index), str(args.repeat)],
                              env=env, capture_output=True, text=True, check=True)
        figures = json.loads(done.stdout)
        figures["index MiB"] = round(index.stat().st_size / 2**20)
        print(json.dumps(figures, indent=1))
        good = subprocess.run([sys.executable, "-c", "import sys; from pathlib import Path; "
                               "from zelq_host.search import integrity; "
                               "print(integrity.checksum(Path(sys.argv[1])))", str(index)],
                              env=env, capture_output=True, text=True, check=True).stdout.strip()
        print(json.dumps({"PD>=2020 on the index": subprocess.run(
            [sys.executable, "-c", COUNT, str(index)], env=env, capture_output=True, text=True,
            check=True).stdout.strip()}))
        for how in ("random bytes", "other pages", "one value"):
            copy = home / "damaged.sqlite3"
            damage(index, copy, how)
            seen = subprocess.run([sys.executable, "-c", DAMAGE, str(copy), good], env=env,
                                  capture_output=True, text=True, check=True)
            print(how, seen.stdout.strip())
            copy.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
