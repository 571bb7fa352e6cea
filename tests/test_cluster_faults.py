"""The cluster engine when the cluster fails it: a node killed outright during a run of searches
or during an import, a login refused by a proxy in front of the cluster, and the window's jobs
over a cluster that does not answer.  The credentials never show in any output or log.

Like the other cluster tests these run when ZELQ_CLUSTER_URL names a running cluster (`.ci/run`
starts one).  The tests that kill a node start three nodes of their own with scripts/cluster.sh,
in a temporary state folder on free ports, and remove them afterwards.
"""
import base64
import collections
import contextlib
import http.client
import http.server
import json
import os
import secrets
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
from protocol_harness import SAVED, press, send_close, take_until_markers
from support import MARKER

from zelq_host.cli import main
from zelq_host.data.make_patents import make_records
from zelq_host.host import run_host
from zelq_host.search.collection import DATA_FILE
from zelq_host.search.importer import open_collection
from zelq_host.search.opensearch.cluster import Access, ClusterCollection, ClusterError
from zelq_host.search.opensearch.loading import ensure_index

CLUSTER_URL = os.environ.get("ZELQ_CLUSTER_URL", "").rstrip("/")
CLUSTER_SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "cluster.sh"
needs_cluster = pytest.mark.skipif(
    not CLUSTER_URL,
    reason="no cluster: set ZELQ_CLUSTER_URL to the address `scripts/cluster.sh start 3` prints",
)
PASSWORD = "pw-" + secrets.token_hex(8)
USER = "zelq-reader"
UNREACHABLE = "http://127.0.0.1:9"


def _call(base, method, path):
    request = urllib.request.Request(base + path, method=method)
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.load(response)


def _jsonl(path, records):
    path.write_text("".join(json.dumps(rec, ensure_ascii=False) + "\n" for rec in records),
                    encoding="utf-8")
    return path


def _alias(stem):
    return f"test-{stem}-{secrets.token_hex(4)}"


@pytest.fixture
def alias():
    """A new alias on the shared cluster; every index made for it is deleted afterwards."""
    name = _alias("faults")
    yield name
    with contextlib.suppress(OSError):
        _call(CLUSTER_URL, "DELETE", f"/{name}-*")


# --- a login refused by a proxy ---------------------------------------------------------------

class _LoginProxy(http.server.ThreadingHTTPServer):
    """In front of one node: a request without the right Basic credentials is answered 401 as
    a cluster with logins answers it; the others are forwarded as they came."""

    daemon_threads = True

    def __init__(self, node):
        super().__init__(("127.0.0.1", 0), _Forward)
        self.node = urllib.parse.urlsplit(node)
        self.expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        self.refused = 0
        # By a part of their path, how many requests are forwarded and then left without an
        # answer, as by a node that died once it had carried them out.
        self.unanswered = collections.Counter()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class _Forward(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def _any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.headers.get("Authorization") != self.server.expected:
            self.server.refused += 1
            self._answer(401, json.dumps({"error": {
                "root_cause": [{"type": "security_exception",
                                "reason": "missing authentication credentials"}],
                "type": "security_exception", "reason": "missing authentication credentials"},
                "status": 401}).encode(), {"WWW-Authenticate": 'Basic realm="security"'})
            return
        node = http.client.HTTPConnection(self.server.node.hostname, self.server.node.port,
                                          timeout=60)
        headers = {key: value for key, value in self.headers.items()
                   if key.lower() not in ("host", "authorization", "connection")}
        node.request(self.command, self.path, body=body or None, headers=headers)
        answer = node.getresponse()
        content = answer.read()
        dropped = [part for part, left in self.server.unanswered.items()
                   if left and part in self.path]
        if dropped:
            self.server.unanswered[dropped[0]] -= 1
            node.close()
            self.close_connection = True
            return
        self._answer(answer.status, content, {"Content-Type": answer.getheader("Content-Type",
                                                                              "application/json")})
        node.close()

    def _answer(self, status, content, headers):
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(content)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _any


@pytest.fixture
def proxy():
    server = _LoginProxy(CLUSTER_URL)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(10)


def _everything_written(home, capsys):
    """What the commands printed and every file they wrote under the home folder."""
    out, err = capsys.readouterr()
    files = "".join(path.read_text(encoding="utf-8", errors="replace")
                    for path in home.rglob("*") if path.is_file())
    return out, err, files


WRONG = "wrong-" + PASSWORD


@needs_cluster
@pytest.mark.parametrize("login", [["--user", USER], []], ids=["wrong password", "no user"])
def test_a_refused_login_is_one_line_and_status_2_without_the_password(
        home, proxy, alias, monkeypatch, capsys, tmp_path, login):
    monkeypatch.setenv("ZELQ_CLUSTER_PASSWORD", WRONG)
    path = _jsonl(tmp_path / "few.jsonl", make_records(seed=3, count=20))
    through = ["--engine", "opensearch", "--url", proxy.url, *login, "--index", alias]
    line = f"OpenSearch 叢集 {proxy.url} 拒絕登入：使用者名稱或密碼錯誤\n"
    assert main(["search", *through, "電池"]) == 2
    assert capsys.readouterr() == ("", line)
    assert main(["import", str(path), *through]) == 2
    out, err, files = _everything_written(home, capsys)
    assert (out, err) == ("", line)
    # Asked once each: a refused login is not tried again on and on.
    assert proxy.refused == 2
    assert WRONG not in files


@needs_cluster
def test_the_right_password_imports_and_searches_through_the_proxy(
        home, proxy, alias, monkeypatch, capsys, tmp_path):
    monkeypatch.setenv("ZELQ_CLUSTER_PASSWORD", PASSWORD)
    path = _jsonl(tmp_path / "few.jsonl", make_records(seed=3, count=20))
    # A user name and password written into the address are dropped, not shown.
    url = proxy.url.replace("http://", f"http://{USER}:{PASSWORD}@")
    through = ["--engine", "opensearch", "--url", url, "--user", USER, "--index", alias]
    assert main(["import", str(path), *through]) == 0
    assert main(["search", *through, "--json", "NOT PA=示例"]) == 0
    out, err, files = _everything_written(home, capsys)
    found = json.loads(out.splitlines()[-1])
    embedded, _ = open_collection(path, progress=False)
    assert found["found"] == len(embedded.find("NOT PA=示例", None).hits) > 0
    assert "opensearch.log" in "".join(p.name for p in home.rglob("*"))
    assert proxy.refused == 0
    for text in (out, err, files):
        assert PASSWORD not in text
        assert USER + ":" not in text


@needs_cluster
def test_requests_sent_again_after_a_lost_answer_import_each_record_once(
        home, proxy, alias, monkeypatch, tmp_path):
    """The client sends a request again when its answer does not come: a bulk request, the
    new index's creation and the alias's move have then been carried out already."""
    monkeypatch.setenv("ZELQ_CLUSTER_PASSWORD", PASSWORD)
    through = Access(proxy.url, alias, USER)
    first = _jsonl(tmp_path / "first.jsonl", make_records(seed=9, count=30))
    ensure_index(first, through, progress=False)
    path = _jsonl(tmp_path / "patents.jsonl", make_records(seed=8, count=1200))
    proxy.unanswered.update({"_bulk": 2, "_aliases": 1, f"/{alias}-": 1})
    report = ensure_index(path, through, progress=False)
    assert report.imported == 1200
    assert +proxy.unanswered == {}
    cluster = ClusterCollection(Access(CLUSTER_URL, alias))
    assert len(cluster) == 1200
    embedded, _ = open_collection(path, progress=False)
    assert cluster.find("NOT PA=示例", None) == embedded.find("NOT PA=示例", None)
    # The index of the first file has gone with the move.
    assert len(_call(CLUSTER_URL, "GET", f"/{alias}-*/_alias")) == 1


# --- the window over a cluster ----------------------------------------------------------------

def _window_items(commands, **options):
    """The items of one job per command, run by the host and its worker with a script for a
    window; the saved-report line in place of its time stamp."""
    seen = []

    def window(queues, events):
        for command in commands:
            press(queues, events, command)
            seen.append(take_until_markers(queues, 1, timeout=60, events=events))
        send_close(queues, events)

    assert run_host(window, join_seconds=10, **options) == 0
    return [[SAVED if item == SAVED else item for item in items] for items in seen]


@needs_cluster
@pytest.mark.parametrize("mode", ["thread", "process"])
def test_the_window_lists_the_same_lines_from_the_cluster_as_from_the_embedded_index(
        home, alias, tmp_path, mode):
    path = _jsonl(tmp_path / "patents.jsonl", make_records(seed=11, count=200))
    ensure_index(path, Access(CLUSTER_URL, alias), progress=False)
    commands = ["電池", "TI=lithium-ion OR 模組", "NOT PA=示例", "TI=無此字樣"]
    on_cluster = _window_items(commands, mode=mode, cluster=Access(CLUSTER_URL, alias))
    embedded = _window_items(commands, mode=mode, collection=str(path))
    # The embedded run imports the file first and says so in its first job (after its
    # progress, on a machine slow enough that the import takes a second).
    first = embedded[0]
    done = next(at for at, item in enumerate(first) if item.startswith("匯入完成："))
    assert all(item.startswith("正在匯入專利資料：") or "B/s" in item or "匯入" in item
               for item in first[:done])
    assert on_cluster == [first[done + 1:], *embedded[1:]]
    assert on_cluster[0][0].startswith("資料庫：patents.jsonl（200 筆）　符合 ")
    assert on_cluster[-1] == ["資料庫：patents.jsonl（200 筆）　查無符合的專利", MARKER]


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_the_window_names_an_unreachable_cluster_without_credentials_in_each_job(home, mode):
    access = Access("http://someone:url-secret@127.0.0.1:9", user="someone", secret=WRONG)
    line = "無法連線到 OpenSearch 叢集 http://127.0.0.1:9：連線被拒絕（叢集未啟動或埠號錯誤）"
    # The second job asks the cluster again, and is told again.
    assert _window_items(["電池", "模組"], mode=mode, cluster=access) == [[line, MARKER]] * 2


@needs_cluster
def test_the_window_names_a_missing_index_and_a_refused_login_and_ends_each_job(
        home, proxy, alias):
    missing = (f"OpenSearch 叢集 {CLUSTER_URL} 上沒有索引「{alias}」"
               f"（請先以 import --engine opensearch 匯入）")
    refused = f"OpenSearch 叢集 {proxy.url} 拒絕登入：使用者名稱或密碼錯誤"
    for access, line in [(Access(CLUSTER_URL, alias), missing),
                         (Access(proxy.url, alias, USER, secret=WRONG), refused)]:
        assert _window_items(["電池", "模組"], cluster=access) == [[line, MARKER]] * 2


@pytest.mark.parametrize("arguments, line", [
    (["--engine", "opensearch"], "使用 --engine opensearch 時必須以 --url 指定叢集的網址"),
    (["--engine", "opensearch", "--url", "ftp://127.0.0.1"],
     "OpenSearch 叢集的網址無效：ftp://127.0.0.1（應為 https://主機:埠 或 http://主機:埠）"),
    (["--engine", "opensearch", "--url", "http://127.0.0.1:9,https://127.0.0.1:10"],
     "OpenSearch 叢集的網址無效：http://127.0.0.1:9,https://127.0.0.1:10"
     "（各節點的網址須同為 https:// 或同為 http://）"),
    (["--engine", "opensearch", "--url", UNREACHABLE, "--user", USER],
     "無法登入 OpenSearch 叢集 http://127.0.0.1:9：未提供密碼（請設定環境變數 ZELQ_CLUSTER_PASSWORD）"),
    (["--engine", "opensearch", "--url", UNREACHABLE, "--collection", "patents.csv"],
     "--collection 與 --engine opensearch 不能同時使用"),
])
def test_the_window_form_refuses_what_cannot_reach_a_cluster_before_it_opens(
        home, capsys, monkeypatch, arguments, line):
    monkeypatch.delenv("ZELQ_CLUSTER_PASSWORD", raising=False)
    opened = []
    monkeypatch.setattr("zelq_host.host._window_module", lambda: opened.append(1))
    assert main(arguments) == 2
    assert capsys.readouterr() == ("", line + "\n")
    assert opened == []


@needs_cluster
def test_zelq_opens_the_window_over_the_cluster_with_the_password_asked_for_first(
        home, proxy, alias, monkeypatch, capfd, tmp_path):
    """The command line's window form: the host and its worker searching through the proxy
    with the password from the environment; a missing password ends before any window."""
    path = _jsonl(tmp_path / "patents.jsonl", make_records(seed=11, count=50))
    monkeypatch.setenv("ZELQ_CLUSTER_PASSWORD", PASSWORD)
    assert main(["import", str(path), "--engine", "opensearch", "--url", proxy.url, "--user",
                 USER, "--index", alias]) == 0
    capfd.readouterr()
    seen = []

    def window(queues, events):
        press(queues, events, "電池")
        seen.extend(take_until_markers(queues, 1, timeout=60, events=events))
        send_close(queues, events)

    monkeypatch.setattr("zelq_host.host._window_module", lambda: type("GUI", (), {
        "GUI": staticmethod(window)}))
    through = ["--engine", "opensearch", "--url", proxy.url, "--user", USER, "--index", alias]
    assert main(["--worker", "process", *through]) == 0
    assert seen[0].startswith("資料庫：patents.jsonl（50 筆）　符合 ")
    assert seen[-1] == MARKER
    out, err = capfd.readouterr()
    assert PASSWORD not in out + err + "".join(seen)

    seen.clear()
    monkeypatch.delenv("ZELQ_CLUSTER_PASSWORD")
    assert main(through) == 2
    assert seen == []
    assert capfd.readouterr().err == (f"無法登入 OpenSearch 叢集 {proxy.url}：未提供密碼"
                                      f"（請設定環境變數 ZELQ_CLUSTER_PASSWORD）\n")


# --- a node killed outright -------------------------------------------------------------------

def _free_port_run(count):
    """The first of `count` consecutive free ports, and of as many more 100 above them."""
    while True:
        first = 20000 + secrets.randbelow(20000)
        ports = [*range(first, first + count), *range(first + 100, first + 100 + count)]
        try:
            for port in ports:
                with socket.socket() as probe:
                    probe.bind(("127.0.0.1", port))
        except OSError:
            continue
        return first


class OwnCluster:
    """Three nodes of this module's own, which a test may kill."""

    def __init__(self, state):
        self.env = {**os.environ, "ZELQ_CLUSTER_HOME": str(state),
                    "ZELQ_CLUSTER_PORT": str(_free_port_run(3))}
        self.state = state
        self.nodes = {}

    def start(self):
        self.script("start", "3")
        for line in (self.state / "nodes").read_text().splitlines():
            name, http_port, _ = line.split()
            self.nodes[name] = f"http://127.0.0.1:{http_port}"

    def script(self, *args):
        return subprocess.run(["bash", str(CLUSTER_SCRIPT), *args], env=self.env, check=True,
                              capture_output=True, text=True, timeout=240).stdout

    @property
    def url(self):
        return ",".join(self.nodes.values())

    def kill(self, name):
        pid = int((self.state / name / "pid").read_text())
        os.kill(pid, signal.SIGKILL)

    def healthy(self):
        survivor = self.nodes["node-3"]
        return _call(survivor, "GET", "/_cluster/health?wait_for_status=green&wait_for_nodes=3"
                                      "&timeout=60s")["status"] == "green"


@pytest.fixture(scope="module")
def own_cluster(tmp_path_factory):
    if not CLUSTER_URL:
        pytest.skip("no cluster: the tests with nodes of their own run beside the others")
    cluster = OwnCluster(tmp_path_factory.mktemp("own-cluster"))
    try:
        # Inside: nodes that started before another failed to are stopped too.
        cluster.start()
        yield cluster
    finally:
        cluster.script("clean")


def _restarted(cluster, name):
    cluster.script("start-node", name)
    assert cluster.healthy()


COMMANDS = ["電池", "NOT PA=示例", "TI=lithium-ion OR 模組", "PD=2021 AND battery", "TX=電"]


def test_searches_lose_no_answer_when_a_node_is_killed(own_cluster, home):
    access = Access(own_cluster.url, _alias("kill-search"))
    ensure_index(DATA_FILE, access, progress=False)
    embedded, _ = open_collection(DATA_FILE, progress=False)
    expected = {command: embedded.find(command, 20) for command in COMMANDS}
    cluster = ClusterCollection(access)
    answers, failures, stop = [], [], threading.Event()

    def run():
        while not stop.is_set():
            for command in COMMANDS:
                try:
                    answers.append((command, cluster.find(command, 20)))
                except ClusterError as error:
                    failures.append(str(error))

    searching = threading.Thread(target=run)
    searching.start()
    try:
        time.sleep(1)
        # The client takes its requests to each of the nodes in turn, this one among them.
        own_cluster.kill("node-1")
        time.sleep(4)
    finally:
        stop.set()
        searching.join(120)
        _restarted(own_cluster, "node-1")
    assert failures == []
    assert len(answers) > 2 * len(COMMANDS)
    assert [command for command, found in answers if found != expected[command]] == []
    # And after the node is back, a new client of all three still gets the same.
    assert ClusterCollection(access).find("電池", 20) == expected["電池"]


def test_an_import_with_a_node_killed_completes_or_keeps_the_previous_index(
        own_cluster, home, tmp_path):
    alias = _alias("kill-import")
    access = Access(own_cluster.url, alias)
    first = _jsonl(tmp_path / "first.jsonl", make_records(seed=5, count=300))
    ensure_index(first, access, progress=False)
    before = sorted(_call(own_cluster.nodes["node-3"], "GET", f"/_alias/{alias}"))
    second = _jsonl(tmp_path / "second.jsonl", make_records(seed=6, count=20000))
    outcome = []

    def load():
        try:
            outcome.append(ensure_index(second, access, progress=False))
        except ClusterError as error:
            outcome.append(error)

    loading = threading.Thread(target=load)
    loading.start()
    written = 0
    try:
        deadline = time.monotonic() + 60
        # Killed once the records are going in, well before the last of them.
        while written < 2000 and time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                stats = _call(own_cluster.nodes["node-3"], "GET",
                              f"/{alias}-*,-{before[0]}/_stats/indexing")
                written = stats["_all"]["primaries"].get("indexing", {}).get("index_total", 0)
            time.sleep(0.02)
        own_cluster.kill("node-2")
        loading.join(180)
    finally:
        _restarted(own_cluster, "node-2")
    assert not loading.is_alive()
    assert 2000 <= written < 20000
    [result] = outcome
    held = ClusterCollection(access)
    if isinstance(result, ClusterError):
        assert sorted(_call(own_cluster.nodes["node-3"], "GET", f"/_alias/{alias}")) == before
        kept, _ = open_collection(first, progress=False)
        assert held.find("電池 OR battery", None) == kept.find("電池 OR battery", None)
    else:
        assert result.imported == 20000
        loaded, _ = open_collection(second, progress=False)
        assert len(held) == 20000
        assert held.find("電池 OR battery", 50) == loaded.find("電池 OR battery", 50)
    print("import outcome:", result if isinstance(result, ClusterError) else "completed")


# --- the window module itself ------------------------------------------------------------------

def _real_window_text(command, **options):
    """What the results box of the real window shows once a search of `command` is done, over
    the host and its worker thread."""
    from window_harness import run_window

    seen = {}

    def script(w):
        yield 300
        w.type_search(command)
        w.start_button.invoke()
        yield from w.wait_until(lambda: w.text().endswith("完成"), timeout=60)
        yield from w.wait_until(lambda: w.start_button.cget("text") == "輸出檢索列表")
        seen["text"] = w.text()

    assert run_host(lambda queues, events: run_window(script, queues, events, timeout=90),
                    "thread", join_seconds=10, **options) == 0
    return seen["text"]


def test_the_real_window_shows_an_unreachable_cluster_as_one_line(home):
    access = Access("http://someone:url-secret@127.0.0.1:9", user="someone", secret=WRONG)
    assert _real_window_text("電池", cluster=access) == (
        "檢索專利如下:\n\n無法連線到 OpenSearch 叢集 http://127.0.0.1:9："
        "連線被拒絕（叢集未啟動或埠號錯誤）\n\n完成")


@needs_cluster
def test_the_real_window_lists_the_hits_from_the_cluster(home, alias):
    ensure_index(DATA_FILE, Access(CLUSTER_URL, alias), progress=False)
    text = _real_window_text("電池", cluster=Access(CLUSTER_URL, alias))
    assert text.startswith(f"檢索專利如下:\n\n資料庫：{DATA_FILE.name}（300 筆）　符合 62 筆，"
                           f"列出最接近的 5 筆　報告文字大小比例 1\n"
                           "ZZ900130A  高效率電池模組\n"
                           "ZZ900296A  高效率固態電池\n")
    assert "報告已存：檢索報告_" in text
