"""The requests that the cluster engine makes for a command, and its time, on an index already
loaded (for instance the alias that bench/cluster.py leaves behind):

    python bench/cluster_requests.py --url http://127.0.0.1:19900 --index zelq-bench-final \
        --pages 1000,5000,10000 '"solid state"' 'solid-state' '*charging' 'batter*'

For each size of the pages of a checked command's candidates (`cluster.SCAN_PAGE`) and each
command: the median of 3 timed `find(command, 5)` after a warm-up, the total, and how many query
phases, scrolls and fetch phases the cluster's nodes counted meanwhile
(`_nodes/stats/indices/search`; nothing else may search the cluster during the run).
"""
from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from zelq_host.search.opensearch import cluster
from zelq_host.search.opensearch.cluster import Access, ClusterCollection


def counts(url: str) -> tuple[int, int, int]:
    with urllib.request.urlopen(f"{url}/_nodes/stats/indices/search") as answer:
        nodes = [node["indices"]["search"] for node in json.load(answer)["nodes"].values()]
    return (sum(node["query_total"] for node in nodes), sum(node["scroll_total"] for node in nodes),
            sum(node["fetch_total"] for node in nodes))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--index", required=True)
    parser.add_argument("--pages", default=str(cluster.SCAN_PAGE))
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    collection = ClusterCollection(Access(args.url, args.index))
    for page in map(int, args.pages.split(",")):
        cluster.SCAN_PAGE = page
        for command in args.commands:
            collection.find(command, 5)
            times = []
            for _ in range(3):
                before = counts(args.url)
                start = time.perf_counter()
                found = collection.find(command, 5)
                times.append(time.perf_counter() - start)
                after = counts(args.url)
            queries, scrolls, fetches = (a - b for a, b in zip(after, before, strict=True))
            print(f"pages of {page}, {command}: {statistics.median(times) * 1000:.1f} ms, "
                  f"total {found.total}, {queries} queries, {scrolls} scrolls, {fetches} fetches")


if __name__ == "__main__":
    main()
