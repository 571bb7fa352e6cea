"""The local OpenSearch cluster that scripts/cluster.sh starts: its nodes joined on the loopback
address, green, with the common analysis module's CJK bigram filter, and a node killed outright
that comes back with the data in its own folder.

The cluster tests run against the cluster whose address ZELQ_CLUSTER_URL gives (as `.ci/run`
sets it); without one they are skipped. The restart test starts the node again with the script,
so it needs the same ZELQ_CLUSTER_HOME as the start did. How the script treats the processes it
recorded is checked without a cluster.
"""

import json
import os
import signal
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

CLUSTER_URL = os.environ.get("ZELQ_CLUSTER_URL", "").rstrip("/")
CLUSTER_SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "cluster.sh"

needs_cluster = pytest.mark.skipif(
    not CLUSTER_URL,
    reason="no cluster: set ZELQ_CLUSTER_URL to the address `scripts/cluster.sh start 3` prints",
)


def call(method: str, path: str, body: Any = None, *, node: str = CLUSTER_URL) -> Any:
    """One request to the cluster through `node`; an answer other than 2xx raises urllib's
    HTTPError."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(
        node + path, data=data, method=method, headers={"Content-Type": "application/json"}
    )
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.load(response)


def health(query: str, *, node: str = CLUSTER_URL, within: float = 120) -> Any:
    """The cluster's health once the condition in `query` holds; while a cluster manager is being
    elected, or the condition does not hold yet, the cluster answers with an error: ask again."""
    deadline = time.monotonic() + within
    while True:
        try:
            return call("GET", f"/_cluster/health?{query}&timeout=10s", node=node)
        except urllib.error.URLError:
            if time.monotonic() > deadline:
                raise
            time.sleep(1)


@pytest.fixture
def index() -> Iterator[str]:
    """The name of a test index that does not exist yet, deleted afterwards whatever state it was
    left in (a run that was interrupted may have left it behind)."""
    name = "zelq-test-cluster"
    call("DELETE", f"/{name}?ignore_unavailable=true")
    yield name
    call("DELETE", f"/{name}?ignore_unavailable=true")


@needs_cluster
def test_three_nodes_joined_on_loopback_and_green() -> None:
    assert health("wait_for_status=green&wait_for_nodes=3")["status"] == "green"
    nodes = call("GET", "/_nodes/http,transport")["nodes"].values()
    assert sorted(node["name"] for node in nodes) == ["node-1", "node-2", "node-3"]
    for node in nodes:
        bound = node["http"]["bound_address"] + node["transport"]["bound_address"]
        assert {address.rsplit(":", 1)[0] for address in bound} == {"127.0.0.1"}, node["name"]


@needs_cluster
@pytest.mark.parametrize(
    ("text", "tokens"),
    [
        ("固態電池", ["固態", "態電", "電池"]),
        # Full-width Latin letters are folded to half width, then lower-cased; a lone Han
        # character stays a token of its own.
        ("全固態ＢＡＴＴＥＲＹ 鋰", ["全固", "固態", "battery", "鋰"]),
    ],
)
def test_cjk_bigram_analyser(index: str, text: str, tokens: list[str]) -> None:
    call(
        "PUT",
        f"/{index}",
        {
            "settings": {
                "analysis": {
                    "analyzer": {
                        "cjk_bigrams": {
                            "tokenizer": "standard",
                            "filter": ["cjk_width", "lowercase", "cjk_bigram"],
                        }
                    }
                }
            },
            "mappings": {"properties": {"title": {"type": "text", "analyzer": "cjk_bigrams"}}},
        },
    )
    analysed = call("POST", f"/{index}/_analyze", {"analyzer": "cjk_bigrams", "text": text})
    assert [token["token"] for token in analysed["tokens"]] == tokens


def node_command_line(pid: int) -> str:
    return subprocess.run(
        ["ps", "-ww", "-o", "args=", "-p", str(pid)], capture_output=True, text=True, check=False
    ).stdout


@needs_cluster
def test_cluster_manager_killed_outright_rejoins_with_its_data(index: str) -> None:
    if urllib.parse.urlsplit(CLUSTER_URL).hostname != "127.0.0.1":
        pytest.skip("the cluster's processes are on another machine")
    # The elected cluster manager: its death takes an election as well as a lost shard copy.
    victim_id = call("GET", "/_cluster/state/cluster_manager_node")["cluster_manager_node"]
    nodes = call("GET", "/_nodes/http,process")["nodes"]
    victim = nodes[victim_id]["name"]
    pid = nodes[victim_id]["process"]["id"]
    assert f"--node-name {victim} " in node_command_line(pid)
    survivor = next(
        "http://" + node["http"]["publish_address"]
        for node_id, node in sorted(nodes.items())
        if node_id != victim_id
    )

    # One copy only, on the victim: whatever the index holds after the restart came from the
    # victim's own data folder.
    call(
        "PUT",
        f"/{index}",
        {
            "settings": {
                "number_of_shards": 1,
                "number_of_replicas": 0,
                "routing.allocation.require._name": victim,
            }
        },
    )
    health(f"wait_for_status=green&index={index}")
    for number in range(1, 21):
        call("PUT", f"/{index}/_doc/{number}", {"title": f"固態電池 {number}"})
    call("POST", f"/{index}/_refresh")

    os.kill(pid, signal.SIGKILL)
    try:
        assert health("wait_for_nodes=2", node=survivor)["number_of_nodes"] == 2
        assert call("GET", f"/_cluster/health/{index}", node=survivor)["status"] == "red"
        new_manager = call("GET", "/_cluster/state/cluster_manager_node", node=survivor)
        assert new_manager["cluster_manager_node"] not in (None, victim_id)
    finally:
        subprocess.run(["bash", str(CLUSTER_SCRIPT), "start-node", victim], check=True)

    assert health("wait_for_status=green&wait_for_nodes=3")["status"] == "green"
    assert victim_id in call("GET", "/_nodes")["nodes"]
    assert call("GET", f"/{index}/_count")["count"] == 20
    recoveries = call("GET", f"/_cat/recovery/{index}?format=json&h=type,target_node")
    assert recoveries == [{"type": "existing_store", "target_node": victim}]


def test_stop_leaves_alone_a_process_that_took_a_recorded_id(tmp_path: Path) -> None:
    (tmp_path / "nodes").write_text("node-1 19200 19300\n")
    (tmp_path / "node-1").mkdir()
    stranger = subprocess.Popen(["sleep", "60"])
    try:
        (tmp_path / "node-1" / "pid").write_text(f"{stranger.pid}\n")
        env = {**os.environ, "ZELQ_CLUSTER_HOME": str(tmp_path)}
        status = subprocess.run(
            ["bash", str(CLUSTER_SCRIPT), "status"], env=env, capture_output=True, text=True,
            timeout=60,
        )
        assert (status.returncode, status.stdout) == (3, "node-1 stopped http://127.0.0.1:19200\n")

        subprocess.run(["bash", str(CLUSTER_SCRIPT), "stop"], env=env, check=True, timeout=60)
        assert stranger.poll() is None
        assert not (tmp_path / "node-1" / "pid").exists()
    finally:
        stranger.kill()
        stranger.wait()
