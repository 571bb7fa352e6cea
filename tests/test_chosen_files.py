"""The files chosen in the window count, and the window says what a job found.

Each test runs the real window on the virtual display with the real worker beside it (a thread
over the same channels, or the whole host): the start request with and without chosen files,
a chosen patent file searched instead of the demo set, a file that cannot be used, the summary
line and the hits in items of twenty lines, and the window that opens before the host's
collection is imported.
"""
import gc
import os
import threading
import time
import tkinter.filedialog

import pytest
from protocol_harness import leftovers
from support import MARKER, start_request
from window_harness import record_settings, run_window, thread_channels

import zelq_host.search.importer
from zelq_host.host import run_host
from zelq_host.search.integrity import sum_path, text_folder
from zelq_host.worker import run_worker

HEADER = "檢索專利如下:\n\n"
SETTINGS = ["文字大小比例", "中文文字字體", "英文文字字體", "分析最接近專利數量"]
SMALL_CSV = ("公告號,名稱,申請人,公告日\n"
             "TW1A,固態電池,甲公司,2020-01-01\n"
             "TW2B,電池模組,乙公司,2021-01-01\n"
             "TW3A,顯示面板,丙公司,2022-01-01\n")


@pytest.fixture
def choose(monkeypatch):
    """The system's file dialog, answering with the paths given, one per call."""
    answers = []
    monkeypatch.setattr(tkinter.filedialog, "askopenfilename", lambda **options: answers.pop(0))
    return answers


@pytest.fixture
def worker(home):
    """The real worker in a thread over the window's channels, searching the demo set; it
    stops with the window's close signals."""
    queues, events = thread_channels()
    # As the host does: the Tk objects of windows closed earlier are finalized here, on Tk's
    # thread, and not by a collection in the worker thread, where each would wait on Tk.
    gc.collect()
    runner = threading.Thread(target=run_worker, args=(queues, events), name="zelq-worker")
    runner.start()
    yield queues, events
    events["end"].set()
    runner.join(timeout=30)
    assert not runner.is_alive()


def search(w, command):
    """Generator: type the command, press the start button, and wait for 完成."""
    w.type_search(command)
    w.start_button.invoke()
    try:
        yield from w.wait_until(lambda: w.text().endswith("\n完成"), timeout=30)
    except AssertionError:
        raise AssertionError(w.text()) from None


# The start request ----------------------------------------------------------------------------

@pytest.mark.parametrize("steps, chosen", [
    ([], {}),
    # A chosen file, then the table emptied: its row stays, empty, and nothing is sent.
    ([("button_event_007", "/data/專利 1.csv"), ("button_event_003", None)], {}),
    ([("button_event_007", "/data/專利 1.csv")], {"專利檔案路徑": "/data/專利 1.csv"}),
    ([("button_event_006", "D:\\範本/報告.docx")], {"範本檔案路徑": "D:\\範本/報告.docx"}),
    ([("button_event_006", "t.docx"), ("button_event_007", "p.csv")],
     {"專利檔案路徑": "p.csv", "範本檔案路徑": "t.docx"}),
], ids=["nothing chosen", "chosen then cleared", "patent file", "template", "both"])
def test_the_request_carries_a_chosen_file_after_the_command(home, choose, steps, chosen):
    sent = []

    def script(w):
        yield 50
        for handler, answer in steps:
            choose.append(answer)
            w.handlers[handler]()
        w.type_search("電池")
        w.start_button.invoke()
        sent.append(w.queues["起始數據"].get_nowait())

    run_window(script)
    (request,) = sent
    assert list(request) == [*SETTINGS, "檢索指令", *chosen]
    assert {key: request[key] for key in chosen} == chosen
    assert request["檢索指令"] == "電池"


def test_a_table_that_does_not_know_the_names_sends_only_the_settings_and_command(home,
                                                                                  monkeypatch):
    import GUI

    class Forgetful(GUI.Set_Table):
        """Answers every name but the command with an error, as a table may for a name never
        given a row; a chosen file it is handed is lost."""
        def get(self, name):
            if name != "檢索指令":
                raise LookupError(name)
            return super().get(name)

    monkeypatch.setattr(GUI, "Set_Table", Forgetful)
    sent = []

    def script(w):
        yield 50
        w.start_button.invoke()
        sent.append(w.queues["起始數據"].get_nowait())

    run_window(script)
    assert list(sent[0]) == [*SETTINGS, "檢索指令"]


# A chosen patent file is searched -------------------------------------------------------------

def test_the_chosen_patent_file_is_searched_and_imported_again_only_when_changed(home, tmp_path,
                                                                                 worker, choose):
    source = tmp_path / "small.csv"
    source.write_text(SMALL_CSV, encoding="utf-8")
    queues, events = worker
    texts = []

    def script(w):
        yield 50
        choose.append(str(source))
        w.handlers["button_event_007"]()
        for _ in range(2):
            yield from search(w, "電池")
            texts.append(w.text())
        source.write_text(SMALL_CSV + "TW4B,電池外殼,丁公司,2023-01-01\n", encoding="utf-8")
        yield from search(w, "TI=電池")
        texts.append(w.text())
        # The demo set again once the row is emptied.
        w.handlers["button_event_003"]()
        yield from search(w, "PN=TW1A")
        texts.append(w.text())

    run_window(script, queues, events, timeout=90)
    hits = "TW2B  電池模組\nTW1A  固態電池\n"
    first, again, changed, demo = texts
    assert first.startswith(HEADER + f"匯入完成：{source}，匯入 3 筆，略過 0 筆\n"
                            "資料庫：small.csv（3 筆）　符合 2 筆，全部列出（上限 5 筆）"
                            "　報告文字大小比例 1\n" + hits + "報告已存：檢索報告_"), first
    assert again.startswith(HEADER + "資料庫：small.csv（3 筆）　符合 2 筆，全部列出（上限 5 筆）"
                            "　報告文字大小比例 1\n" + hits + "報告已存："), again
    assert changed.startswith(HEADER + f"匯入完成：{source}，匯入 4 筆，略過 0 筆\n"
                              "資料庫：small.csv（4 筆）　符合 3 筆，全部列出（上限 5 筆）"
                              "　報告文字大小比例 1\nTW4B  電池外殼\n" + hits), changed
    assert demo == HEADER + "資料庫：示範資料（虛構專利）（300 筆）　查無符合的專利\n\n完成"


def working_folder(home):
    return home / "korvath" / "ZELQ專利檢索軟體"


def broken_columns(tmp_path):
    path = tmp_path / "wrong.csv"
    path.write_text("title,abstract\nbattery,a battery\n", encoding="utf-8")
    return path, (f"「{path}」缺少必要的欄位：公告號（公告號、公開號、證書號、"
                  "publication number、number）")


def absent(tmp_path):
    path = tmp_path / "absent.csv"
    return path, f"無法讀取檔案「{path}」：找不到檔案或資料夾"


def a_folder(tmp_path):
    return tmp_path, f"「{tmp_path}」不是檔案"


@pytest.mark.parametrize("make", [broken_columns, absent, a_folder])
def test_a_chosen_file_that_cannot_be_used_is_told_and_the_job_ends(home, tmp_path, worker,
                                                                    choose, make):
    path, reason = make(tmp_path)
    queues, events = worker
    texts = []

    def script(w):
        yield 50
        choose.append(str(path))
        w.handlers["button_event_007"]()
        yield from search(w, "電池")
        texts.append((w.text(), events["get_receipt"].is_set()))

    run_window(script, queues, events)
    assert texts == [(HEADER + f"無法使用所選的專利檔案：{reason}\n\n完成", False)]
    assert list((home / "korvath" / "ZELQ專利檢索軟體").glob("檢索*")) == []


# What a job found, at once ----------------------------------------------------------------------

def test_the_summary_comes_first_and_the_hits_twenty_lines_an_item(home, monkeypatch, worker):
    """At 100 closest patents, the 62 hits of 電池 are four items on the real 500 ms timer."""
    records = record_settings(monkeypatch)
    queues, events = worker
    seen = {}

    def script(w):
        yield 50
        records[0].parameters["分析最接近專利數量"] = 100
        started = time.monotonic()
        yield from search(w, "電池")
        seen["seconds"] = time.monotonic() - started
        seen["text"] = w.text()

    run_window(script, queues, events)
    summary, *lines, saved, empty, done = seen["text"][len(HEADER):].split("\n")
    assert summary == "資料庫：示範資料（虛構專利）（300 筆）　符合 62 筆，全部列出（上限 100 筆）　報告文字大小比例 1"
    assert len(lines) == 62 and lines[:2] == ["ZZ900130A  高效率電池模組",
                                              "ZZ900296A  高效率固態電池"]
    assert saved.startswith("報告已存：") and (empty, done) == ("", "完成")
    # Summary, four items of hits, the saved line and the marker: seven runs of the poller.
    assert seen["seconds"] < 8, seen["seconds"]


# The window opens before the import ------------------------------------------------------------

def slow_import(monkeypatch, seconds_per_line):
    """Every line of a collection file takes this long to read."""
    real = zelq_host.search.importer.lines_of

    def lines_of(*args):
        for line in real(*args):
            time.sleep(seconds_per_line)
            yield line

    monkeypatch.setattr(zelq_host.search.importer, "lines_of", lines_of)


def numbered_collection(tmp_path, count):
    source = tmp_path / "slow.csv"
    source.write_text("公告號,名稱,公告日\n" + "".join(
        f"TW{number}A,電池第{number}號,2020-01-01\n" for number in range(1, count + 1)),
        encoding="utf-8")
    return source


def test_the_window_opens_before_a_slow_import_and_a_press_waits_for_it(home, tmp_path,
                                                                        monkeypatch):
    source = numbered_collection(tmp_path, 80)
    slow_import(monkeypatch, 0.03)  # some two and a half seconds in all
    index = zelq_host.search.importer.index_path(source)
    seen = {}

    def script(w):
        yield 50
        seen["index at the press"] = index.exists()
        yield from search(w, "TI=電池第1號")
        seen["text"] = w.text()

    def window(queues, events):
        run_window(script, queues, events, timeout=60)

    assert run_host(window, "thread", join_seconds=8.0, collection=str(source)) == 0
    assert leftovers() == []
    assert seen["index at the press"] is False
    lines = seen["text"][len(HEADER):].split("\n")
    done = lines.index(f"匯入完成：{source}，匯入 80 筆，略過 0 筆")
    # The import's progress came in while it ran, under the press's header.
    assert lines[0] == f"正在匯入專利資料：{source}"
    assert lines[1:done] and all(line.startswith("匯入:") for line in lines[1:done]), lines
    assert lines[done + 1:done + 3] == [
        "資料庫：slow.csv（80 筆）　符合 1 筆，全部列出（上限 5 筆）　報告文字大小比例 1",
        "TW1A  電池第1號"]
    assert lines[-2:] == ["", "完成"]


def test_a_collection_that_cannot_be_imported_is_told_in_the_window_and_to_each_press(
        home, tmp_path):
    source, reason = broken_columns(tmp_path)
    told = f"無法載入專利資料：{reason}"
    texts = []

    def script(w):
        yield from w.wait_until(lambda: w.text() == told + "\n")
        texts.append(w.text())
        for _ in range(2):
            yield from search(w, "電池")
            texts.append(w.text())

    def window(queues, events):
        run_window(script, queues, events, timeout=60)

    assert run_host(window, "thread", join_seconds=8.0, collection=str(source)) == 0
    assert texts == [told + "\n", HEADER + told + "\n\n完成", HEADER + told + "\n\n完成"]
    assert not os.path.exists(zelq_host.search.importer.index_path(source))


def test_closing_the_window_during_the_import_lets_it_finish_whole(home, tmp_path, monkeypatch):
    """The import is not cut short: its index is complete, with nothing half-built beside it,
    and serves the next start."""
    source = numbered_collection(tmp_path, 300)
    slow_import(monkeypatch, 0.01)  # some three seconds
    index = zelq_host.search.importer.index_path(source)

    def script(w):
        yield from w.wait_until(lambda: "匯入:" in w.text())

    def window(queues, events):
        run_window(script, queues, events, timeout=60)

    assert run_host(window, "thread", join_seconds=8.0, collection=str(source)) == 0
    assert leftovers() == []
    assert sorted(path.name for path in index.parent.iterdir()) == sorted(
        [index.stem + ".log", sum_path(index).name, index.name, text_folder(index).name])
    assert zelq_host.search.importer.ensure_index(source, progress=False).reused


# The template goes on to the report ------------------------------------------------------------

@pytest.mark.parametrize("chosen, options", [
    ({}, {"template": None}),
    ({"範本檔案路徑": "/範本/事務所.docx"}, {"template": "/範本/事務所.docx"}),
], ids=["no template", "template"])
def test_a_chosen_template_is_handed_to_the_report_writer(home, monkeypatch, chosen, options):
    """The writer is the report's; here it only records what it was given."""
    import zelq_host.jobfiles.paired

    given = []

    def write_report(path, job, **keywords):
        given.append((job.command, keywords))
        path.write_bytes(b"report")
        return []   # no line about the template

    monkeypatch.setattr(zelq_host.jobfiles.paired, "write_report", write_report)
    queues, events = thread_channels()
    runner = threading.Thread(target=run_worker, args=(queues, events), name="zelq-worker")
    runner.start()
    queues["起始數據"].put({**start_request("電池", bound=1), **chosen})
    items = [queues["get_receipt"].get(timeout=30)]
    while items[-1] != MARKER:
        items.append(queues["get_receipt"].get(timeout=30))
    events["end"].set()
    runner.join(timeout=30)
    assert items[-2] == "報告已存：" + next(working_folder(home).glob("*.docx")).name
    assert given == [("電池", options)]


def test_the_host_s_encoding_reaches_the_worker_s_import(home, tmp_path):
    from protocol_harness import request, send_close, take_until_markers

    source = tmp_path / "latin.csv"
    # Neither UTF-8 nor Big5: only the encoding given reads it.
    source.write_bytes("number,title\nTW1A,Batterie à électrodes\n".encode("latin-1"))
    seen = {}

    def window(queues, events):
        queues["起始數據"].put(request("PN=TW1A"))
        seen["items"] = take_until_markers(queues, 1)
        send_close(queues, events)

    assert run_host(window, "thread", join_seconds=8.0, collection=str(source),
                    encoding="latin-1") == 0
    assert seen["items"][1:3] == [
        "資料庫：latin.csv（1 筆）　符合 1 筆，全部列出（上限 5 筆）　報告文字大小比例 1",
        "TW1A  Batterie à électrodes"]
