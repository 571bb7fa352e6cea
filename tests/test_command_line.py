"""The command line, run as a user runs it: a child interpreter with its own home folder."""
import fcntl
import json
import os
import pty
import re
import shutil
import struct
import subprocess
import sys
import termios
import unicodedata

import pytest


def run(env, *args, timeout=120):
    return subprocess.run([sys.executable, "-m", "zelq_host", *args], env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout)


def test_search_prints_the_lines_of_the_window(subprocess_env):
    done = run(subprocess_env, "search", "--count", "3", "TI=電池 AND NOT PA=示例")
    assert (done.returncode, done.stderr) == (0, "")
    # By BM25: the shorter titles first.
    assert done.stdout.splitlines() == ["ZZ900296A  高效率固態電池",
                                        "ZZ900130A  高效率電池模組",
                                        "ZZ900227B  模組化鋰離子電池"]


# The keys of a hit in --json: those of a record in a JSON Lines collection, every field.
RECORD_KEYS = ["number", "title", "abstract", "applicant", "inventors", "ipc", "filing_date",
               "publication_date", "pub_number", "pub_date", "grant_number", "grant_date",
               "application_number", "patent_type", "claims", "description", "agent", "cpc",
               "loc", "priorities"]


def test_search_as_json_gives_the_total_and_the_listed_hits(subprocess_env):
    done = run(subprocess_env, "search", "--json", "--count", "2", "TI=電池 AND NOT PA=示例")
    assert done.returncode == 0
    found = json.loads(done.stdout)
    assert found["found"] == 51
    assert [list(hit) for hit in found["hits"]] == [RECORD_KEYS, RECORD_KEYS]
    shown = ["number", "title", "applicant", "publication_date", "pub_number", "grant_number",
             "patent_type"]
    assert [{key: hit[key] for key in shown} for hit in found["hits"]] == [
        {"number": "ZZ900296A", "title": "高效率固態電池", "applicant": "範例能源股份有限公司",
         "publication_date": "2024-08-13", "pub_number": "ZZ900296A", "grant_number": "",
         "patent_type": "發明"},
        {"number": "ZZ900130A", "title": "高效率電池模組", "applicant": "假想材料有限公司",
         "publication_date": "2019-08-28", "pub_number": "ZZ900130A", "grant_number": "",
         "patent_type": "發明"}]


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["search", "PD=1999"], 0, "查無符合的專利\n", ""),
    (["search", "--json", "PD=1999"], 0, '{"found": 0, "hits": []}\n', ""),
    (["search", "TI>=電池"], 2, "", "檢索指令有誤：第 3 個字元，只有 PD 與 AD 可以用「>=」比較\n"),
    (["search", "--json", '"open'], 2, "", "檢索指令有誤：第 1 個字元，引號沒有結束\n"),
    (["search", ")電池"], 2, "", "檢索指令有誤：第 1 個字元，多了一個右括號\n"),
    (["search", "PD>9999"], 2, "", "檢索指令有誤：第 4 個字元，日期超出範圍：最晚只到 9999-12-31\n"),
    (["search", " OR ".join(["電池"] * 500)], 2, "",
     "檢索指令有誤：第 1537 個字元，檢索詞太多：最多 256 個\n"),
])
def test_search_statuses(subprocess_env, args, status, stdout, stderr):
    done = run(subprocess_env, *args)
    assert (done.returncode, done.stdout, done.stderr) == (status, stdout, stderr)


@pytest.mark.parametrize("args, message", [
    (["search", "--count", "0", "電池"], "必須是正整數"),
    (["search", "--count", "x", "電池"], "必須是正整數"),
    (["search"], "COMMAND"),
    (["import"], "PATH"),
])
def test_usage_errors_end_with_status_2(subprocess_env, args, message):
    done = run(subprocess_env, *args)
    assert done.returncode == 2
    assert message in done.stderr


def test_import_then_search_the_users_collection(subprocess_env, home, tmp_path):
    source = tmp_path / "mine.csv"
    source.write_text("公告號,名稱,申請人,公告日\nTW1A,固態電池,甲公司,2020-01-01\n"
                      "TW2B,電池模組,乙公司,2021-01-01\n,沒有號碼,,\n", encoding="utf-8-sig")
    done = run(subprocess_env, "import", str(source))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == [f"匯入完成：{source}，匯入 2 筆，略過 1 筆",
                                            "  第 4 行：沒有公告號"]
    found = run(subprocess_env, "search", "--collection", str(source), "--json", "電池")
    assert (found.returncode, found.stderr) == (0, "")
    empty = dict.fromkeys(RECORD_KEYS, "") | {key: [] for key in (
        "inventors", "ipc", "agent", "cpc", "loc", "priorities")}
    assert json.loads(found.stdout) == {"found": 2, "hits": [
        empty | {"number": "TW2B", "title": "電池模組", "applicant": "乙公司",
                 "publication_date": "2021-01-01", "grant_number": "TW2B",
                 "grant_date": "2021-01-01", "patent_type": "發明"},
        empty | {"number": "TW1A", "title": "固態電池", "applicant": "甲公司",
                 "publication_date": "2020-01-01", "grant_number": "TW1A",
                 "grant_date": "2020-01-01", "patent_type": "發明"}]}
    again = run(subprocess_env, "import", str(source))
    assert again.stdout == f"沿用既有的索引：{source}（2 筆）\n"
    index = list((home / "korvath" / "ZELQ專利檢索軟體" / "專利索引").iterdir())
    assert sorted(path.suffix for path in index) == [".log", ".sha256", ".sqlite3", ".tantivy"]


# The window form opens its window all the same (see test_chosen_files).
@pytest.mark.parametrize("args", [["import"], ["search", "--collection"]])
def test_a_collection_that_cannot_be_imported_ends_with_status_2(subprocess_env, tmp_path,
                                                                  args):
    source = tmp_path / "wrong.csv"
    source.write_text("title,abstract\nbattery,a battery\n", encoding="utf-8")
    tail = ["電池"] if args[0] == "search" else []
    done = run(subprocess_env, *args, str(source), *tail)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.startswith(f"「{source}」缺少必要的欄位：公告號")
    missing = run(subprocess_env, *args, str(tmp_path / "absent.csv"), *tail)
    assert missing.returncode == 2
    assert "absent.csv" in missing.stderr


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_the_window_s_worker_searches_the_users_collection(home, tmp_path, mode):
    from protocol_harness import SAVED, request, send_close, take_until_markers

    from zelq_host.host import run_host

    source = tmp_path / "mine.jsonl"
    source.write_text(
        json.dumps({"number": "TW1A", "title": "固態電池", "publication_date": "2020-01-01"},
                   ensure_ascii=False) + "\n", encoding="utf-8")
    seen = {}

    def window(queues, events):
        seen["items"] = []
        # One at a time: requests waiting together would supersede each other.
        for command in ("電池", "TI="):
            queues["起始數據"].put(request(command))
            seen["items"] += take_until_markers(queues, 1)
        send_close(queues, events)

    assert run_host(window, mode, join_seconds=8.0, collection=str(source)) == 0
    # The worker imports the file first, and says so; a slow machine may show progress too.
    done = seen["items"].index(f"匯入完成：{source}，匯入 1 筆，略過 0 筆")
    assert seen["items"][:done] in ([], [f"正在匯入專利資料：{source}", *seen["items"][1:done]])
    assert all(line.startswith("匯入:") for line in seen["items"][1:done])
    assert seen["items"][done + 1:] == [
        "資料庫：mine.jsonl（1 筆）　符合 1 筆，全部列出（上限 5 筆）　報告文字大小比例 1",
        "TW1A  固態電池", SAVED, "$$$檢索報告完成$$$",
        "檢索指令有誤：第 4 個字元，「TI=」後面缺少檢索詞", "$$$檢索報告完成$$$"]


def test_a_collection_the_worker_cannot_load_answers_every_request_with_the_reason(home,
                                                                                   tmp_path):
    from protocol_harness import request, send_close, take_until_markers

    from zelq_host.host import run_host

    source = tmp_path / "wrong.csv"
    source.write_text("名稱\n電池\n", encoding="utf-8")
    seen = {}

    def window(queues, events):
        queues["起始數據"].put(request("電池"))
        seen["items"] = take_until_markers(queues, 1)
        send_close(queues, events)

    assert run_host(window, "thread", join_seconds=8.0, collection=str(source)) == 0
    reason = (f"無法載入專利資料：「{source}」缺少必要的欄位：公告號（公告號、公開號、證書號、"
              "publication number、number）")
    # Told once when the window opens, and again to the press.
    assert seen["items"] == [reason, reason, "$$$檢索報告完成$$$"]


def test_import_shows_its_progress_on_a_terminal(subprocess_env, tmp_path):
    source = tmp_path / "mine.csv"
    source.write_text("公告號,名稱\n" + "".join(f"TW{i}A,電池{i}\n" for i in range(3000)),
                      encoding="utf-8")
    controller, terminal = pty.openpty()
    # A terminal of 120 columns, as a console window has.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 120, 0, 0))
    try:
        child = subprocess.Popen([sys.executable, "-m", "zelq_host", "import", str(source)],
                                 env=subprocess_env, stdout=subprocess.DEVNULL, stderr=terminal)
        os.close(terminal)
        shown = b""
        while chunk := _read(controller):
            shown += chunk
        assert child.wait(timeout=120) == 0
    finally:
        os.close(controller)
    text = shown.decode("utf-8", "replace")
    # Bytes read, the rate, the time left and the records so far.
    assert "匯入: 100%" in text
    assert re.search(r"\[\d\d:\d\d<\d\d:\d\d, [\d.]+[kM]?B/s, 3000 筆", text), text


def on_terminal(env, *args, stderr=None):
    """The exit status and what the command shows on a terminal of its own (standard output,
    and standard error unless `stderr` says where else it goes), with the terminal's line ends
    read back as line breaks."""
    controller, terminal = pty.openpty()
    try:
        child = subprocess.Popen([sys.executable, "-m", "zelq_host", *args], env=env,
                                 stdin=subprocess.DEVNULL, stdout=terminal,
                                 stderr=terminal if stderr is None else stderr)
        os.close(terminal)
        shown = b""
        while chunk := _read(controller):
            shown += chunk
        status = child.wait(timeout=120)
    finally:
        os.close(controller)
    return status, shown.decode("utf-8").replace("\r\n", "\n")


# Every control character but the line break and the tab: C0, delete and C1.
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def test_control_characters_of_the_data_reach_no_terminal(subprocess_env, tmp_path):
    # A title that retitles the window and clears the screen, as escape sequences and as the
    # one-character C1 opener; a date that moves the cursor up; a file name with an escape.
    source = tmp_path / "清單\x1b[2J.csv"
    source.write_text("公告號,名稱,申請人,公告日\n"
                      "TW1A,\x1b]0;pwned\x07標題\x9b2J\x1b[H,甲\x9b31m公司,2020-01-01\n"
                      "TW2A,乙,丙,\x1b[1A\n", encoding="utf-8")
    shown_source = str(source).replace("\x1b", "␛")
    status, text = on_terminal(subprocess_env, "import", str(source), stderr=subprocess.DEVNULL)
    assert status == 0
    lines = text.splitlines()
    assert lines[:2] == [f"匯入完成：{shown_source}，匯入 2 筆（其中 1 筆有欄位未能讀取），略過 0 筆",
                         "  第 3 行（已匯入）：公告日「␛[1A」不是日期，此欄未匯入"]
    assert lines[2].startswith("匯入記錄：")
    status, text = on_terminal(subprocess_env, "search", "--collection", str(source), "標題")
    assert (status, text) == (0, "TW1A  ␛]0;pwned␇標題\ufffd2J␛[H\n")
    status, text = on_terminal(subprocess_env, "search", "--collection", str(source), "--json",
                               "標題")
    assert status == 0
    assert not RAW_CONTROL.search(text), repr(text)
    assert "\\u001b]0;pwned\\u0007標題\\u009b2J\\u001b[H" in text
    found = json.loads(text)
    assert found["found"] == 1
    assert {key: found["hits"][0][key] for key in ("number", "title", "applicant",
                                                   "publication_date")} == {
        "number": "TW1A", "title": "\x1b]0;pwned\x07標題\x9b2J\x1b[H",
        "applicant": "甲\x9b31m公司", "publication_date": "2020-01-01"}
    # Standard error too: a message naming the file.
    absent = tmp_path / "沒有\x1b]0;x\x07.csv"
    status, text = on_terminal(subprocess_env, "search", "--collection", str(absent), "標題")
    assert (status, text) == (2, f"無法讀取檔案「{tmp_path}/沒有␛]0;x␇.csv」：找不到檔案或資料夾\n")


def _read(descriptor):
    try:
        return os.read(descriptor, 4096)
    except OSError:  # the terminal's other end has closed
        return b""


GUIDE_HEADINGS = ["# ZELQ專利檢索軟體 使用說明", "## 檢索指令", "### 基本寫法", "### 鄰近檢索", "### 檢索欄位",
                  "### 公告日", "### 相似檢索", "### 比對的規則", "### 限制與錯誤", "### 排列順序",
                  "## 匯入自己的專利資料", "### 欄位", "## 工作資料夾裡的檔案", "## 報告範本"]
PLACEHOLDERS = ["{{檢索指令}}", "{{檢索策略}}", "{{檢索時間}}", "{{資料庫}}", "{{資料筆數}}", "{{符合筆數}}",
                "{{列出筆數}}", "{%p for 專利 in 專利列表 %}", "{%p endfor %}", "{{專利.序號}}",
                "{{專利.號碼}}", "{{專利.名稱}}", "{{專利.申請人}}", "{{專利.日期}}", "{{專利.摘要}}",
                "{{專利.請求項}}"]


def test_the_guide_is_printed_by_either_name(subprocess_env):
    shown = [run(subprocess_env, name) for name in ("說明", "help")]
    assert [(done.returncode, done.stderr) for done in shown] == [(0, ""), (0, "")]
    assert shown[0].stdout == shown[1].stdout
    guide = shown[0].stdout
    assert [line for line in guide.splitlines() if line.startswith("#")] == GUIDE_HEADINGS
    assert [name for name in PLACEHOLDERS if name not in guide] == []
    assert "完整的使用說明：python -m zelq_host 說明（或 help）" in run(subprocess_env, "-h").stdout


def test_every_command_in_the_guide_s_tables_parses():
    from zelq_host.cli import GUIDE
    from zelq_host.search.syntax import parse

    language = GUIDE.read_text(encoding="utf-8").split("## 檢索指令")[1].split("\n## ")[0]
    examples = [example for line in language.splitlines() if line.startswith("| `")
                for example in re.findall(r"`([^`]+)`", line.split(" | ")[0])]
    assert len(examples) > 25
    for example in examples:
        parse(example)


# What argparse itself says in English, none of which a user may see.
ENGLISH = ["usage:", "positional arguments", "options:", "optional arguments",
           "show this help message and exit", "error:", "argument ", "required",
           "invalid choice", "unrecognized", "expected"]


@pytest.mark.parametrize("args, usage, headings", [
    (["--help"], "用法：python -m zelq_host [-h] [--worker {thread,process}] [--collection PATH]",
     ["選項：", "命令列功能："]),
    (["import", "--help"], "用法：python -m zelq_host import [-h] [--encoding ENCODING] [--sheet NAME]",
     ["位置引數：", "選項："]),
    (["search", "-h"], "用法：python -m zelq_host search [-h] [--collection PATH]",
     ["位置引數：", "選項："]),
])
def test_help_is_chinese_in_each_form(subprocess_env, args, usage, headings):
    done = run(subprocess_env, *args)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == usage
    assert [line for line in lines if line.endswith("：") and not line.startswith(" ")] == headings
    assert any(re.fullmatch(r"  -h, --help +顯示這個說明後結束", line) for line in lines)
    for text in ENGLISH:
        assert text not in done.stdout


def test_help_fits_a_narrow_console(subprocess_env):
    """Chinese takes two columns a character: the help is wrapped by columns, and the usage's
    continued lines stand under the first option, after the six columns of 用法：."""
    done = run({**subprocess_env, "COLUMNS": "60"}, "--help")
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    widths = {line: sum(2 if unicodedata.east_asian_width(char) in "WF" else 1 for char in line)
              for line in lines}
    assert max(widths.values()) <= 58, [line for line, width in widths.items() if width > 58]
    assert lines[:8] == ["用法：python -m zelq_host [-h] [--worker {thread,process}]",
                         "                          [--collection PATH]",
                         "                          [--encoding ENCODING]",
                         "                          [--sheet NAME]",
                         "                          [--engine {sqlite,opensearch}]",
                         "                          [--url URL] [--index NAME]",
                         "                          [--user NAME] [--ca-certs PATH]",
                         "                          {import,search,說明} ..."]
    # Broken between Chinese characters where no space is, or at a space; never before a
    # closing mark.
    assert lines[9:11] == ["ZELQ專利檢索軟體：開啟檢索視窗，或在命令列匯入專利資料、執",
                          "行檢索。未指定 --collection 時使用內建的虛構示範資料。"]
    worker = lines.index("  --worker {thread,process}")
    assert lines[worker + 1:worker + 3] == ["                        檢索程式在本程序的執行緒中執行（預",
                                            "                        設），或在子程序中執行"]


@pytest.mark.parametrize("args, complaint", [
    (["search"], "python -m zelq_host search：錯誤：缺少必要的引數：COMMAND"),
    (["import"], "python -m zelq_host import：錯誤：缺少必要的引數：PATH"),
    (["--worker", "fiber"],
     "python -m zelq_host：錯誤：引數 --worker：無效的選擇「fiber」（可選擇：'thread', 'process'）"),
    (["serach", "電池"], "python -m zelq_host：錯誤：引數 {import,search,說明}：無效的選擇「serach」"
                       "（可選擇：'import', 'search', '說明', 'help'）"),
    (["--bogus"], "python -m zelq_host：錯誤：無法辨識的引數：--bogus"),
    (["search", "電池", "extra", "--more"], "python -m zelq_host：錯誤：無法辨識的引數：extra --more"),
    (["search", "--count"], "python -m zelq_host search：錯誤：引數 --count：後面需要一個值"),
    (["search", "--json=yes", "電池"], "python -m zelq_host search：錯誤：引數 --json：不接受值「yes」"),
    (["search", "--count", "-3", "電池"],
     "python -m zelq_host search：錯誤：引數 --count：必須是正整數，收到的是「-3」"),
    (["--encoding", "no-such-codec"], "python -m zelq_host：錯誤：引數 --encoding："
                                      "不認得的文字編碼「no-such-codec」，請改用例如 utf-8 或 cp950"),
    # A codec from bytes to bytes is no text encoding; argparse's own complaint would have
    # come from deep in the import, as a traceback.
    (["import", "x.csv", "--encoding", "base64"], "python -m zelq_host import：錯誤：引數 --encoding："
                                                  "不認得的文字編碼「base64」，請改用例如 utf-8 或 cp950"),
])
def test_a_usage_error_shows_the_usage_and_one_chinese_line(subprocess_env, args, complaint):
    done = run(subprocess_env, *args)
    assert (done.returncode, done.stdout) == (2, "")
    lines = done.stderr.splitlines()
    assert lines[0].startswith("用法：python -m zelq_host")
    assert lines[-1] == complaint
    assert not [line for line in lines[1:-1] if not line.startswith(" ")]
    for text in ENGLISH:
        assert text not in done.stderr


def test_the_program_name_is_the_one_it_was_started_by(subprocess_env, tmp_path):
    installed = shutil.which("zelq", path=os.path.dirname(sys.executable))
    assert installed is not None, "the project is not installed beside this interpreter"
    renamed = tmp_path / "zelq-nightly"
    shutil.copy(installed, renamed)
    for command, name in [([installed], "zelq"), ([str(renamed)], "zelq-nightly"),
                          ([sys.executable, "-m", "zelq_host"], "python -m zelq_host")]:
        helped = subprocess.run([*command, "search", "--help"], env=subprocess_env, cwd=tmp_path,
                                capture_output=True, text=True, encoding="utf-8", timeout=60)
        assert helped.stdout.startswith(f"用法：{name} search [-h]"), helped.stdout
        wrong = subprocess.run([*command, "--worker", "x"], env=subprocess_env, cwd=tmp_path,
                               capture_output=True, text=True, encoding="utf-8", timeout=60)
        assert wrong.returncode == 2
        assert wrong.stderr.splitlines()[-1].startswith(f"{name}：錯誤：引數 --worker：")


@pytest.mark.parametrize("mode", ["thread", "process"])
def test_the_worker_answers_a_command_that_does_not_parse_with_its_position(home, mode):
    from protocol_harness import MARKER, request, send_close, take_until_markers

    from zelq_host.host import run_host

    seen = {"items": []}

    def window(queues, events):
        # One at a time: requests waiting together would supersede each other.
        for command in (")電池", "PD>9999", " OR ".join(["電池"] * 500)):
            queues["起始數據"].put(request(command))
            seen["items"] += take_until_markers(queues, 1)
        send_close(queues, events)

    assert run_host(window, mode, join_seconds=8.0) == 0
    assert seen["items"] == ["檢索指令有誤：第 1 個字元，多了一個右括號", MARKER,
                             "檢索指令有誤：第 4 個字元，日期超出範圍：最晚只到 9999-12-31", MARKER,
                             "檢索指令有誤：第 1537 個字元，檢索詞太多：最多 256 個", MARKER]


def _absent_file(tmp_path, env):
    absent = tmp_path / "absent.csv"
    return ["import", str(absent)], 2, f"無法讀取檔案「{absent}」：找不到檔案或資料夾\n"


def _index_folder_blocked(tmp_path, env):
    # A file where the working folder's parent should be.
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("", encoding="utf-8")
    env["HOME"] = str(blocker)
    source = tmp_path / "mine.csv"
    source.write_text("公告號,名稱\nTW1A,固態電池\n", encoding="utf-8")
    return (["import", str(source)], 2,
            f"無法建立「{source}」的索引：路徑中有一段不是資料夾"
            f"（索引資料夾：{blocker}/korvath/ZELQ專利檢索軟體/專利索引）\n")


def _no_display(tmp_path, env):
    del env["DISPLAY"]
    return [], 1, ("zelq_host：沒有可用的圖形顯示（未設定 DISPLAY），無法開啟視窗；"
                   "請在桌面環境中執行，或改用命令列功能 import 與 search\n")


@pytest.mark.parametrize("case", [
    _absent_file,
    pytest.param(_index_folder_blocked, marks=pytest.mark.skipif(
        sys.platform == "win32", reason="the working folder is not under HOME there")),
    pytest.param(_no_display, marks=pytest.mark.skipif(
        sys.platform in ("win32", "darwin"), reason="Tk draws without an X server there")),
])
def test_the_console_says_what_failed_in_one_chinese_line(subprocess_env, tmp_path, case):
    env = dict(subprocess_env)
    args, status, stderr = case(tmp_path, env)
    done = run(env, *args)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", stderr)
    assert list(tmp_path.glob("**/*.part")) == []


def test_the_translation_stays_with_the_host_s_parser(capsys):
    """argparse's texts are Chinese only while the host's parser parses: another parser in the
    same process, used after it, still speaks argparse's English."""
    import argparse

    from zelq_host.cli import build_parser

    ours = build_parser(["thread", "process"])
    theirs = argparse.ArgumentParser(prog="other")
    theirs.add_argument("--level", choices=["a", "b"])
    for parser, args in [(ours, ["--worker", "x"]), (theirs, ["--level", "c"])]:
        with pytest.raises(SystemExit) as ended:
            parser.parse_args(args)
        assert ended.value.code == 2
    assert ours.parse_args(["search", "電池"]).command == "電池"
    errors = capsys.readouterr().err.splitlines()
    assert errors[-2:] == ["usage: other [-h] [--level {a,b}]",
                           "other: error: argument --level: invalid choice: 'c' (choose from 'a', 'b')"]
    assert errors[-3].endswith("錯誤：引數 --worker：無效的選擇「x」（可選擇：'thread', 'process'）")
