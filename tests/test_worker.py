"""The demo worker's protocol, driven through run_host with real queues, threads and processes.

A scripted stand-in for the window plays the front end's part: it puts start requests, takes
items the way the window does (empty, then get), and sends the close signals.  After each run
no worker thread, worker process or queue feeder thread may be left.
"""
import csv
import json
import math
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import docx
import pytest
from protocol_harness import (
    CLOSE_SIGNALS,
    DEMO,
    MARKER,
    SAVED,
    first_item,
    job,
    leftovers,
    listed,
    request,
    result_lists,
    searching,
    send_close,
    summary,
    take_until_markers,
    take_waiting,
)
from support import process_running

import zelq_host
from zelq_host.host import run_host

# Child interpreters import the same zelq_host as this test, installed or not.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(zelq_host.__file__))
MODES = ["thread", "process"]
# Long enough for a spawned worker to start; short enough that a worker which missed a close
# signal shows up as a forced stop (status 1) instead of a slow test.
JOIN_SECONDS = 8.0


def host(mode, script):
    """Run the host with `script` as its window; the script's own findings and the status."""
    seen = {}

    def window(queues, events):
        seen["workers"] = multiprocessing.active_children()
        script(queues, events, seen)

    started = time.monotonic()
    status = run_host(window, mode, join_seconds=JOIN_SECONDS)
    seen["seconds"] = time.monotonic() - started
    assert leftovers() == []
    for process in seen["workers"]:
        assert process.exitcode == 0
    return status, seen


@pytest.mark.parametrize("mode", MODES)
def test_requests_are_answered_in_order_each_with_one_marker(home, mode):
    def script(queues, events, seen):
        seen["items"] = []
        # One at a time: requests waiting together would supersede each other.
        for command in ("TI=電池 AND NOT PA=示例", "TI=電池 AND (模組", "PA=nobody"):
            queues["起始數據"].put(request(command, bound=3))
            seen["items"] += take_until_markers(queues, 1)
        seen["late"] = take_waiting(queues, settle=0.5)
        send_close(queues, events)

    status, seen = host(mode, script)
    assert status == 0
    error = seen["items"][4]
    assert seen["items"] == [
        f"{DEMO}　符合 51 筆，列出最接近的 3 筆　報告文字大小比例 1",
        "ZZ900296A  高效率固態電池\n"
        "ZZ900130A  高效率電池模組\n"
        "ZZ900227B  模組化鋰離子電池",
        SAVED, MARKER, error, MARKER, f"{DEMO}　查無符合的專利", MARKER]
    assert "第 11 個字元" in error and "右括號" in error
    assert seen["late"] == []
    assert len(result_lists(home)) == 1  # a job without hits writes no files


@pytest.mark.parametrize("mode", MODES)
def test_requests_put_during_a_job_wait_for_it_and_only_the_newest_runs(home, mode):
    def script(queues, events, seen):
        queues["起始數據"].put(request("電池", bound=12))
        first = [first_item(queues)]
        queues["起始數據"].put(request("battery", bound=2))
        queues["起始數據"].put(request("面板", bound=2))
        seen["items"] = first + take_until_markers(queues, 3)
        send_close(queues, events)

    status, seen = host(mode, script)
    assert status == 0
    # The job under way is finished; "battery", superseded by "面板", gets its marker alone.
    assert seen["items"] == [*job("電池", 12), SAVED, MARKER, MARKER, *job("面板", 2), SAVED,
                             MARKER]
    assert len(result_lists(home)) == 2


# The demo set has 270 records of applicants other than 示例; the last of them, closest last.
OTHERS, LAST_OTHER = 270, "ZZ900001B  高效率電池模組之控制方法"


@pytest.mark.parametrize("bound", [1, 7, 1000])
def test_the_closest_patent_count_bounds_the_list(home, bound):
    def script(queues, events, seen):
        queues["起始數據"].put(request("NOT PA=示例", bound=bound))
        seen["items"] = take_until_markers(queues, 1)
        send_close(queues, events)

    status, seen = host("thread", script)
    assert status == 0
    first, *shown, saved, marker = seen["items"]
    assert (saved, marker) == (SAVED, MARKER)
    lines = [line for item in shown for line in item.split("\n")]
    assert lines[:7] == listed("NOT PA=示例", min(bound, 7))
    if bound > OTHERS:
        # Every hit, twenty lines an item.
        assert first == f"{DEMO}　符合 270 筆，全部列出（上限 1000 筆）　報告文字大小比例 1"
        assert [item.count("\n") + 1 for item in shown] == [20] * 13 + [10]
        assert lines[-1] == LAST_OTHER
    else:
        assert first == summary("NOT PA=示例", bound)
        assert len(shown) == 1 and len(lines) == bound


@pytest.mark.parametrize("sent, shown, ratio_line", [
    ({"ratio": 1.5}, "報告文字大小比例 1.5", None),
    # What a dialog stores for an entry that is no number: the job says what it used.
    ({"ratio": "x"}, "報告文字大小比例 1", "「文字大小比例」必須是 0.1 到 6 之間的數字，"
                                         "收到的是 'x'；報告以 1 排版"),
], ids=["ratio used", "ratio that could not be used"])
def test_the_summary_shows_the_count_and_ratio_the_job_used(home, sent, shown, ratio_line):
    def script(queues, events, seen):
        queues["起始數據"].put(request("電池", bound=1, **sent))
        seen["items"] = take_until_markers(queues, 1)
        send_close(queues, events)

    status, seen = host("thread", script)
    assert status == 0
    first, hit, *rest = seen["items"]
    assert first == f"{DEMO}　符合 62 筆，列出最接近的 1 筆　{shown}"
    assert hit == "ZZ900130A  高效率電池模組"
    assert rest == ([] if ratio_line is None else [ratio_line]) + [SAVED, MARKER]


@pytest.mark.parametrize("bound", [0, -3, "5", None, True])
def test_a_bound_that_is_no_count_is_reported(home, bound):
    def script(queues, events, seen):
        queues["起始數據"].put(request("電池", bound=bound))
        seen["items"] = take_until_markers(queues, 1)
        send_close(queues, events)

    status, seen = host("thread", script)
    assert status == 0
    message, marker = seen["items"]
    assert "分析最接近專利數量" in message and marker == MARKER
    assert result_lists(home) == []


@pytest.mark.parametrize("mode", MODES)
def test_the_result_list_is_a_csv_with_bom_in_the_working_folder(home, mode):
    def script(queues, events, seen):
        queues["起始數據"].put(request("TI=電池 AND NOT PA=示例", bound=4))
        take_until_markers(queues, 1)
        send_close(queues, events)

    host(mode, script)
    path, = result_lists(home)
    raw = path.read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf")
    rows = list(csv.DictReader(raw.decode("utf-8-sig").splitlines()))
    assert list(rows[0]) == ["序號", "公告號", "名稱", "申請人", "發明人", "IPC", "申請日",
                             "公告日", "摘要", "公開號", "公開日", "證書號", "證書公告日",
                             "申請號", "專利類型", "申請專利範圍", "說明書", "代理人", "CPC",
                             "LOC", "優先權"]
    assert [(row["序號"], row["公告號"], row["名稱"], row["申請人"]) for row in rows] == [
        ("1", "ZZ900296A", "高效率固態電池", "範例能源股份有限公司"),
        ("2", "ZZ900130A", "高效率電池模組", "假想材料有限公司"),
        ("3", "ZZ900227B", "模組化鋰離子電池", "假想材料有限公司"),
        ("4", "ZZ900212B", "高效率太陽能電池", "範例能源股份有限公司")]
    report, = path.parent.glob("*.docx")
    assert report.name == path.name.replace("檢索列表", "檢索報告").replace(".csv", ".docx")


@pytest.mark.parametrize("close_signal", CLOSE_SIGNALS)
@pytest.mark.parametrize("mode", MODES)
def test_each_close_signal_alone_stops_an_idle_worker(home, mode, close_signal):
    def script(queues, events, seen):
        queues["起始數據"].put(request("battery", bound=1))
        take_until_markers(queues, 1)
        send_close(queues, events, [close_signal])

    status, seen = host(mode, script)
    assert status == 0
    assert seen["seconds"] < JOIN_SECONDS


@pytest.mark.parametrize("close_signal", CLOSE_SIGNALS)
@pytest.mark.parametrize("mode", MODES)
def test_each_close_signal_alone_stops_a_job_between_hits(home, mode, close_signal):
    def script(queues, events, seen):
        # Far more hits than the window would show before it closes (and a report small
        # enough to be written in a moment under the sanitizers too).
        queues["起始數據"].put(request("NOT PA=示例", bound=100))
        first = [first_item(queues)]
        time.sleep(0.5)  # the pace of the window, which takes two items a second
        send_close(queues, events, [close_signal])
        # A window that has closed takes nothing more: what the worker had put ahead waits
        # until the close has come through to it, whichever way it went.
        time.sleep(0.5)
        seen["items"] = first + take_waiting(queues, settle=1.0)

    status, seen = host(mode, script)
    assert status == 0
    assert seen["seconds"] < JOIN_SECONDS
    assert MARKER not in seen["items"]
    assert 1 <= len(seen["items"]) < 20


@pytest.mark.parametrize("mode", MODES)
def test_a_window_that_fails_still_leaves_no_worker(home, mode):
    def script(queues, events, seen):
        raise RuntimeError("the window could not be built")

    with pytest.raises(RuntimeError, match="could not be built"):
        host(mode, script)
    assert leftovers() == []


def test_a_worker_process_ends_when_its_host_dies(subprocess_env, tmp_path):
    # The host is killed with its window open: no close signal is ever sent.
    script = textwrap.dedent("""
        import multiprocessing, os
        from zelq_host.host import run_host

        def window(queues, events):
            queues["起始數據"].put({"分析最接近專利數量": 1, "檢索指令": "battery"})
            queues["get_receipt"].get(timeout=30)
            print(multiprocessing.active_children()[0].pid, flush=True)
            os._exit(3)

        if __name__ == "__main__":
            run_host(window, "process")
        """)
    (tmp_path / "dying_host.py").write_text(script, encoding="utf-8")
    env = dict(subprocess_env, PYTHONPATH=PACKAGE_PARENT)
    # A file, not a pipe: a worker left running would hold a pipe open.
    with open(tmp_path / "out.txt", "w+") as out:
        host = subprocess.run([sys.executable, "dying_host.py"], cwd=tmp_path, env=env,
                              stdout=out, stderr=subprocess.PIPE, text=True, timeout=60)
        out.seek(0)
        worker = int(out.read())
    assert host.returncode == 3, host.stderr
    deadline = time.monotonic() + 10
    try:
        while process_running(worker):
            assert time.monotonic() < deadline, "the worker outlived its host"
            time.sleep(0.1)
    finally:
        if process_running(worker):
            os.kill(worker, signal.SIGKILL)


# --- one request's answer: what the window is shown, what the files keep ------------------------

def demo_answer(**settings):
    from zelq_host.search.importer import load
    from zelq_host.worker import answer

    collection = load(None)[0]
    try:
        return answer(searching(collection), request("battery", bound=2, **settings))
    finally:
        collection.close()


RATIO_PREFIX = "「文字大小比例」必須是 0.1 到 6 之間的數字，收到的是 "


@pytest.mark.parametrize("ratio, quoted", [
    (7, "7"),
    (math.inf, "inf"),
    (math.nan, "nan"),
    (-(10 ** 400), "-1" + "0" * 77 + "…"),
    (10 ** 400, "1" + "0" * 78 + "…"),
    (10 ** 5000, "一個約 5001 位數的整數"),
    ("9" * 100_000, "'" + "9" * 78 + "…"),
], ids=["7", "inf", "nan", "-10**400", "10**400", "10**5000", "a long string"])
def test_a_ratio_of_any_size_gives_the_hits_one_line_and_a_report_at_1(home, ratio, quoted):
    items = demo_answer(ratio=ratio)
    assert items == [*job("battery", 2), f"{RATIO_PREFIX}{quoted}；報告以 1 排版", SAVED]
    assert all(len(item) <= 120 for item in items)
    report, = (home / "korvath" / "ZELQ專利檢索軟體").glob("*.docx")
    sizes = {run.font.size.pt for paragraph in docx.Document(report).paragraphs
             for run in paragraph.runs if run.font.size is not None}
    assert max(sizes) == 18   # the title's size at ratio 1


def test_a_display_line_is_cut_and_the_files_keep_the_whole_title(home, tmp_path):
    from zelq_host.search.importer import load
    from zelq_host.worker import answer

    title = "長" * 400_000
    source = tmp_path / "long.jsonl"
    source.write_text("\n".join(json.dumps(record, ensure_ascii=False) for record in [
        {"number": "ZZ1A", "title": title, "abstract": "電池", "publication_date": "2024-01-02"},
        {"number": "ZZ2A", "title": "短的電池", "abstract": "電池",
         "publication_date": "2023-01-02"},
    ]) + "\n", encoding="utf-8")
    collection = load(source)[0]
    try:
        items = answer(searching(collection), request("電池"))
    finally:
        collection.close()
    assert items == ["資料庫：long.jsonl（2 筆）　符合 2 筆，全部列出（上限 5 筆）　報告文字大小比例 1",
                     "ZZ2A  短的電池\nZZ1A  " + "長" * 113 + "…", SAVED]
    limit = csv.field_size_limit(1_000_000)
    try:
        rows = list(csv.DictReader(result_lists(home)[0].read_text(encoding="utf-8-sig")
                                   .splitlines()))
    finally:
        csv.field_size_limit(limit)
    assert [row["名稱"] for row in rows] == ["短的電池", title]
    report, = (home / "korvath" / "ZELQ專利檢索軟體").glob("*.docx")
    assert any(paragraph.text.endswith(title) or paragraph.text == title
               for paragraph in docx.Document(report).paragraphs)


LINK = "路徑上的「{home}/%s」是符號連結，"


@pytest.mark.parametrize("blocked, target, why", [
    ("korvath/ZELQ專利檢索軟體", "gone", LINK % "korvath/ZELQ專利檢索軟體" + "指向不存在的「gone」"),
    ("korvath", "gone", LINK % "korvath" + "指向不存在的「gone」"),
    ("korvath/ZELQ專利檢索軟體", "file.txt",
     LINK % "korvath/ZELQ專利檢索軟體" + "指向檔案「file.txt」，不是資料夾"),
])
def test_a_link_where_the_working_folder_should_be_is_named_as_a_link(home, blocked, target, why):
    (home / blocked).parent.mkdir(parents=True, exist_ok=True)
    if target == "file.txt":
        (home / blocked).parent.joinpath(target).write_text("x", encoding="utf-8")
    (home / blocked).symlink_to(target)
    items = demo_answer()
    folder = home / "korvath" / "ZELQ專利檢索軟體"
    assert items == [*job("battery", 2),
                     f"工作資料夾無法建立，檢索報告與檢索列表都未寫入：{folder}"
                     f"（{why.format(home=home)}）"]
