"""Construction time of two builds of the module, side by side.

    python bench/compare_builds.py OTHER_SITE [--repeat N]

OTHER_SITE is a folder holding another build of the module with its resources, for instance
one made from an earlier commit:

    git archive <commit> | tar -x -C /tmp/old-src
    .venv/bin/pip install -q --no-deps --target /tmp/old-site /tmp/old-src

Each figure is bench/run.py's construction child (`GUI(...)` until the main loop first goes
idle) in a fresh interpreter on a private Xvfb display with a throw-away home, the two builds
alternating after one unmeasured run of each. Run it with the interpreter the module is
installed in; that build is "this", the one in OTHER_SITE is "other".
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "tools"))
from virtual_display import start_xvfb  # noqa: E402


def construction_ms(env):
    proc = subprocess.run([sys.executable, str(BENCH / "run.py"), "--child", "construct", "module"],
                          env=env, capture_output=True, text=True, timeout=300, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])["seconds"] * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other_site", help="folder with the other build of the module")
    parser.add_argument("--repeat", type=int, default=21, help="runs of each build (21)")
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="zelq-builds-")
    xvfb, display = start_xvfb()
    base = dict(os.environ, DISPLAY=display, HOME=home, PYTHONDONTWRITEBYTECODE="1",
                PYTHONIOENCODING="utf-8")
    builds = {"this": base, "other": dict(base, PYTHONPATH=os.path.abspath(args.other_site))}
    times = {name: [] for name in builds}
    try:
        for env in builds.values():
            construction_ms(env)
        for _ in range(args.repeat):
            for name, env in builds.items():
                times[name].append(construction_ms(env))
    finally:
        xvfb.terminate()
        xvfb.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)
    for name, values in times.items():
        print(f"{name}: {statistics.median(values):.1f} ms ({min(values):.1f}–{max(values):.1f})")
    print(f"this / other: {statistics.median(times['this']) / statistics.median(times['other']):.3f}"
          f" (medians of {args.repeat} interleaved runs)")


if __name__ == "__main__":
    main()
