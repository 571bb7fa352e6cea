"""Benchmark of the cluster engine beside the embedded one: one collection in both, side by side.

    export ZELQ_CLUSTER_HOME=/tmp/bench-cluster ZELQ_CLUSTER_PORT=19500 ZELQ_CLUSTER_HEAP=1g
    bash scripts/cluster.sh start 3                      # prints the URL
    .venv/bin/python bench/cluster.py --url http://127.0.0.1:19500            # 1,000,000
    .venv/bin/python bench/cluster.py --url URL --count 100000 --rounds 3 --write

It writes N fictional records with the generator of bench/search.py (every field filled but LOC,
the claims among them) into --data, under the same name, and imports them twice with the tool's
own command line in a child interpreter whose home folder is a temporary one: `python -m
zelq_host import PATH` (the embedded index) and `python -m zelq_host import --engine opensearch
--url URL --index ALIAS PATH` (a fresh index behind the alias, whatever it named before).  For
each import: the wall clock; the peak resident memory of the import process and its children,
sampled every 0.2 s (and of the cluster's nodes when ZELQ_CLUSTER_HOME names their state
folder); the bytes on disk, for the embedded engine every file it left in the home folder but
the logs, for the cluster the store size of the alias's index in its stats API, primaries and
with the replicas, and the number of shards.

Then one child opens both collections as `search --engine ...` does and times each command on
both, alternating between them, `find(command, 5)`: the five listed hits and the exact total.
Each figure is the median of --rounds after one warm-up run (3 rounds for a command whose
warm-up took more than --slow seconds).  The run ends with status 1 when the totals of the
engines differ; the five listed hits are compared in the table.  A command that the query
language refuses is listed with the reason instead of figures, as are proximity commands whose
operator is still read as a word and a command that one engine fails on (with its error).  Each
row carries the load average at the time.  The Markdown table goes to standard output; with
--write, also into bench/RESULTS.md between the cluster-bench markers.
"""
from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
# bench/search.py: the generator, the names of its files and the memory sampling.
import search as search_bench

ROOT = search_bench.ROOT
DEFAULT_COUNT = 1_000_000
DEFAULT_ALIAS = "zelq-bench"
START, END = "<!-- cluster-bench:start -->", "<!-- cluster-bench:end -->"
TWENTY_TERMS = " OR ".join([
    "電池", "馬達", "面板", "solar", "wireless", "鋰", "感測器", "散熱", "儲能", "電極",
    "影像", "充電", "溫度", "通訊", "battery", "motor", "sensor", "display", "housing",
    "substrate"])
LANGUAGE = ["CL=電池", "鋰", "电池", "colo*r", "PN=ZZ95*", "電池 AND 馬達 AND 面板", "NOT 電池",
            TWENTY_TERMS, '"solid state"', "*charging"]
# Commands of operators the query language may not take yet; the SIM= text comes from the data.
PROXIMITY = ["電池 NEAR/5 模組", "wireless ADJ charging"]
SIMILAR_CHARS = 500

TIMER = r"""
import json, os, statistics, sys, time
from pathlib import Path
from zelq_host.search.importer import load
from zelq_host.search.opensearch.cluster import Access, ClusterCollection
from zelq_host.search.syntax import QueryError, parse

source, url, alias, commands, rounds, slow = sys.argv[1:7]
rounds, slow = int(rounds), float(slow)
embedded, _ = load(Path(source), progress=False)
engines = {"embedded": embedded, "cluster": ClusterCollection(Access(url, alias))}
OPERATOR_WORDS = {"near", "adj"}


def words(node):
    # Every searched word of the tree, whatever kinds of node it has.
    if hasattr(node, "needle"):
        yield node.needle
    for child in getattr(node, "operands", ()) or ():
        yield from words(child)
    for name in ("operand", "left", "right"):
        if getattr(node, name, None) is not None:
            yield from words(getattr(node, name))


def timed(engine, command):
    started = time.perf_counter()
    found = engine.find(command, 5)
    return time.perf_counter() - started, found


for command in json.loads(commands):
    row = {"command": command, "load": os.getloadavg()[0]}
    try:
        tree = parse(command)
    except QueryError as error:
        # The reason, without the list of what the language does take.
        row["refused"] = str(error).split("，可用的")[0]
        print(json.dumps(row, ensure_ascii=False), flush=True)
        continue
    taken = {word.split("/")[0] for word in words(tree)} & OPERATOR_WORDS
    if taken:
        row["refused"] = "searched as the word " + ", ".join(sorted(taken))
        print(json.dumps(row, ensure_ascii=False), flush=True)
        continue
    warm = {}
    for name, engine in engines.items():
        try:
            warm[name] = timed(engine, command)[0]
        except Exception as error:
            # An engine that does not take a command the language does (yet): a note, not a
            # failed run.
            row["refused"] = f"the {name} engine: {type(error).__name__}: {error}"[:200]
            break
    if "refused" in row:
        print(json.dumps(row, ensure_ascii=False), flush=True)
        continue
    times = {name: [] for name in engines}
    found = {}
    count = rounds if max(warm.values()) <= slow else min(rounds, 3)
    for _ in range(count):
        for name, engine in engines.items():
            seconds, found[name] = timed(engine, command)
            times[name].append(seconds * 1000)
    for name in engines:
        row[name] = {"ms": statistics.median(times[name]), "min": min(times[name]),
                     "max": max(times[name]), "total": found[name].total,
                     "hits": [hit.number for hit in found[name].hits]}
    row["rounds"] = count
    row["load_after"] = os.getloadavg()[0]
    print(json.dumps(row, ensure_ascii=False), flush=True)
"""


def node_pids() -> list[int]:
    """The process ids of the running nodes of the local cluster in ZELQ_CLUSTER_HOME."""
    home = os.environ.get("ZELQ_CLUSTER_HOME")
    if not home:
        return []
    pids = []
    for pid_file in Path(home).glob("node-*/pid"):
        try:
            pid = int(pid_file.read_text().strip())
        except (OSError, ValueError):
            continue
        if Path(f"/proc/{pid}").exists():
            pids.append(pid)
    return pids


def run_import(command: list[str], env: dict[str, str]) -> dict[str, Any]:
    """Run one import to its end: its wall clock, the peak resident memory of its process tree
    and of the cluster's nodes (summed), sampled every 0.2 s, and its summary line."""
    nodes = node_pids()
    load_before = os.getloadavg()[0]
    started = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, encoding="utf-8")
    peak = {"import": 0, "nodes": 0}

    def sample() -> None:
        while child.poll() is None:
            peak["import"] = max(peak["import"], search_bench._tree_rss(child.pid))
            peak["nodes"] = max(peak["nodes"], sum(search_bench._tree_rss(pid) for pid in nodes))
            time.sleep(0.2)

    sampler = threading.Thread(target=sample)
    sampler.start()
    out, err = child.communicate()
    sampler.join()
    seconds = time.perf_counter() - started
    if child.returncode != 0:
        sys.exit(f"import failed ({' '.join(command)}): {err.strip() or out.strip()}")
    return {"seconds": seconds, "peak": peak["import"], "nodes_peak": peak["nodes"],
            "nodes": len(nodes), "summary": out.strip().splitlines()[0],
            "load_before": load_before, "load": os.getloadavg()[0]}


def folder_bytes(folder: Path) -> int:
    """The bytes of every file under the folder but the import logs."""
    return sum(path.stat().st_size for path in folder.rglob("*")
               if path.is_file() and not path.name.endswith(".log"))


def cluster_client(url: str) -> Any:
    from opensearchpy import OpenSearch
    return OpenSearch(hosts=[url], timeout=120)


def drop_alias(url: str, alias: str) -> None:
    """Delete the indexes the alias names, so that the import loads the file again."""
    from opensearchpy import exceptions
    client = cluster_client(url)
    try:
        for index in client.indices.get_alias(name=alias):
            client.indices.delete(index=index)
    except exceptions.NotFoundError:
        pass
    finally:
        client.close()


def cluster_store(url: str, alias: str) -> dict[str, Any]:
    """The store size of the alias's index, primaries and all copies, and its shards."""
    client = cluster_client(url)
    try:
        stats = client.indices.stats(index=alias, metric="store,docs")
        (name, index), = stats["indices"].items()
        shards = client.cat.shards(index=name, format="json")
        health = client.cluster.health()
    finally:
        client.close()
    return {"index": name, "primaries": index["primaries"]["store"]["size_in_bytes"],
            "total": index["total"]["store"]["size_in_bytes"],
            "docs": index["primaries"]["docs"]["count"],
            "primary_shards": sum(1 for shard in shards if shard["prirep"] == "p"),
            "replica_shards": sum(1 for shard in shards if shard["prirep"] == "r"),
            "nodes": health["number_of_nodes"]}


def similar_command(source: Path) -> str:
    """SIM= with the first SIMILAR_CHARS characters of the first records' abstracts and claims."""
    text = ""
    with open(source, encoding="utf-8") as handle:
        for line in handle:
            record = json.loads(line)
            text += f"{record.get('abstract', '')} {record.get('claims', '')} "
            if len(text) >= SIMILAR_CHARS:
                break
    text = re.sub(r"\s+", " ", text.replace('"', " "))[:SIMILAR_CHARS]
    return f'SIM="{text}"'


def time_commands(source: Path, url: str, alias: str, commands: list[str], rounds: int,
                  slow: float, env: dict[str, str]) -> list[dict[str, Any]]:
    child = subprocess.Popen(
        [sys.executable, "-c", TIMER, str(source), url, alias,
         json.dumps(commands, ensure_ascii=False), str(rounds), str(slow)],
        env=env, stdout=subprocess.PIPE, text=True, encoding="utf-8")
    assert child.stdout is not None
    rows = []
    for line in child.stdout:
        row = json.loads(line)
        rows.append(row)
        print(f"  {_short(row['command'])}: {_cells(row)}", file=sys.stderr)
    if child.wait() != 0:
        sys.exit("the timing child failed")
    return rows


def _short(command: str) -> str:
    return command if len(command) <= 60 else f"{command[:40]}…（{len(command)} 字元）"


def _ms(figure: dict[str, Any]) -> str:
    ms = figure["ms"]
    return f"{ms:.1f} ms" if ms < 1000 else f"{ms / 1000:.2f} s"


def _cells(row: dict[str, Any]) -> str:
    if "refused" in row:
        return f"not timed: {row['refused']}"
    return (f"{_ms(row['embedded'])} | {_ms(row['cluster'])} | "
            f"{row['embedded']['total']:,} / {row['cluster']['total']:,}")


def agrees(row: dict[str, Any]) -> bool:
    if "refused" in row:
        return True
    return bool(row["embedded"]["total"] == row["cluster"]["total"])


def table(result: dict[str, Any]) -> str:
    count, imports, store = result["count"], result["imports"], result["store"]
    lines = [f"{count:,} records; {result['when']}; {result['machine']}; "
             f"rounds per command as listed, load average (1 min) before and after each.", "",
             "| command | embedded | cluster | found (embedded / cluster) | same 5 hits "
             "| rounds | load |",
             "| --- | --- | --- | --- | --- | --- | --- |"]
    for row in result["rows"]:
        command = _short(row["command"]).replace("|", "\\|")
        if "refused" in row:
            lines.append(f"| `{command}` | not timed: {row['refused']} | | | | | "
                         f"{row['load']:.1f} |")
            continue
        embedded, cluster = row["embedded"], row["cluster"]
        totals = f"{embedded['total']:,} / {cluster['total']:,}"
        if not agrees(row):
            totals += " **differ**"
        same = "yes" if embedded["hits"] == cluster["hits"] else "no"
        lines.append(f"| `{command}` | {_ms(embedded)} | {_ms(cluster)} | {totals} | {same} "
                     f"| {row['rounds']} | {row['load']:.1f}–{row['load_after']:.1f} |")
    embedded, cluster = imports["embedded"], imports["cluster"]
    lines += ["", "| import | embedded | cluster |", "| --- | --- | --- |",
              f"| wall clock | {embedded['seconds']:.1f} s | {cluster['seconds']:.1f} s |",
              f"| peak memory, import process and its children | "
              f"{embedded['peak'] / 2**20:.0f} MiB | {cluster['peak'] / 2**20:.0f} MiB |"]
    if cluster["nodes"]:
        lines.append(f"| peak memory, the {cluster['nodes']} cluster nodes (JVMs) | | "
                     f"{cluster['nodes_peak'] / 2**20:.0f} MiB |")
    lines += [
        f"| on disk after the import | {result['embedded_bytes'] / 2**20:.0f} MiB | "
        f"{store['primaries'] / 2**20:.0f} MiB primaries, {store['total'] / 2**20:.0f} MiB "
        f"with replicas ({store['primary_shards']} primary, {store['replica_shards']} replica "
        f"shards on {store['nodes']} nodes) |",
        f"| bytes per record on disk | {result['embedded_bytes'] / count:,.0f} | "
        f"{store['primaries'] / count:,.0f} per copy |",
        f"| on disk after the searches | | {result['store_after']['primaries'] / 2**20:.0f} MiB "
        f"primaries, {result['store_after']['total'] / 2**20:.0f} MiB with replicas |",
        f"| load average (1 min) at the start and the end | {embedded['load_before']:.1f}–"
        f"{embedded['load']:.1f} | {cluster['load_before']:.1f}–{cluster['load']:.1f} |",
        "", f"Collection file: {result['source_bytes'] / 2**20:.0f} MiB of JSON Lines. "
        f"Cluster import summary: {cluster['summary']}"]
    return "\n".join(lines)


def write_section(path: Path, block: str) -> None:
    """Replace the block between the markers, or add a section with them at the end."""
    text = path.read_text(encoding="utf-8")
    pattern = re.compile(re.escape(START) + ".*?" + re.escape(END), re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _: f"{START}\n{block}\n{END}", text)
    else:
        text = text.rstrip("\n") + f"\n\n## Cluster engine\n\n{START}\n{block}\n{END}\n"
    path.write_text(text, encoding="utf-8")


def generated(count: int, data: Path) -> Path:
    """The generator's file of `count` records, written when it is not there yet."""
    data.mkdir(parents=True, exist_ok=True)
    version = hashlib.sha256(search_bench.GENERATOR.read_bytes()).hexdigest()[:12]
    source = data / f"patents-{count}-{version}.jsonl"
    if not source.exists():
        print(f"writing {count} records to {source}", file=sys.stderr)
        subprocess.run([sys.executable, str(search_bench.GENERATOR), "--count", str(count),
                        "--out", str(source)], check=True)
    return source


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default=os.environ.get("ZELQ_CLUSTER_URL"),
                        help="the cluster (default: $ZELQ_CLUSTER_URL)")
    parser.add_argument("--index", default=DEFAULT_ALIAS, help="the alias the bench loads")
    parser.add_argument("--count", type=int, default=DEFAULT_COUNT)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--slow", type=float, default=20.0,
                        help="a command whose warm-up takes longer gets 3 rounds at most")
    parser.add_argument("--data", type=Path, default=Path(tempfile.gettempdir()) / "zelq-bench")
    parser.add_argument("--write", action="store_true",
                        help="also write the table into bench/RESULTS.md")
    parser.add_argument("--commands", nargs="+",
                        help="time these commands instead of the reference and language ones")
    args = parser.parse_args()
    if not args.url:
        parser.error("--url (or ZELQ_CLUSTER_URL) names the cluster")
    source = generated(args.count, args.data)
    commands = args.commands or [*search_bench.COMMANDS, *LANGUAGE, *PROXIMITY,
                                 similar_command(source)]
    tool = [sys.executable, "-m", "zelq_host", "import"]
    with tempfile.TemporaryDirectory(prefix="zelq-cluster-bench-home-") as home:
        env = dict(os.environ, HOME=home, PYTHONIOENCODING="utf-8")
        print(f"importing {args.count} into the embedded index", file=sys.stderr)
        embedded = run_import([*tool, str(source)], env)
        embedded_bytes = folder_bytes(Path(home))
        print(f"importing {args.count} into {args.url} as {args.index}", file=sys.stderr)
        drop_alias(args.url, args.index)
        cluster = run_import([*tool, "--engine", "opensearch", "--url", args.url,
                              "--index", args.index, str(source)], env)
        store = cluster_store(args.url, args.index)
        print(json.dumps({"embedded": embedded, "cluster": cluster, "store": store},
                         ensure_ascii=False), file=sys.stderr)
        rows = time_commands(source, args.url, args.index, commands, args.rounds, args.slow, env)
    result = {
        "count": args.count, "imports": {"embedded": embedded, "cluster": cluster},
        "store": store, "store_after": cluster_store(args.url, args.index), "rows": rows,
        "embedded_bytes": embedded_bytes, "source_bytes": source.stat().st_size,
        "when": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": f"{os.cpu_count()} cores, CPython {platform.python_version()}"}
    block = table(result)
    print(block)
    if args.write:
        write_section(ROOT / "bench" / "RESULTS.md", block)
    return 0 if all(agrees(row) for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
