"""What a job with hits leaves in the working folder: the report document and the CSV list.

The files are written by the worker's own code into the test's home folder and read back the
way a user's programs read them: the document with python-docx, the list with csv.DictReader.
Failing writes use the real file system: a regular file where the folder should be, a small
tmpfs that fills up (where this machine lets the test mount one), and a content producer that
fails part way.
"""
import csv
import datetime
import errno
import math
import os
import subprocess
import time

import docx
import pytest
from docx.oxml.ns import qn
from support import MARKER, start_request

from zelq_host.host import run_host
from zelq_host.jobfiles import write_job_files
from zelq_host.jobfiles.atomic_file import write_atomically
from zelq_host.protocol import parse_request
from zelq_host.search.records import Found, Patent

WHEN = datetime.datetime(2026, 3, 4, 5, 6, 7)
REPORT, LISTING = "檢索報告_20260304-050607.docx", "檢索列表_20260304-050607.csv"
HEADER = ["序號", "公告號", "名稱", "申請人", "發明人", "IPC", "申請日", "公告日", "摘要"]

HITS = [
    Patent("ZZ100003A", "固態電池模組", "本發明提供一種固態電池模組。", "範例能源股份有限公司",
           "王小明; 陳大文", "H01M 10/0562; H01M 50/20", "2023-03-20", "2024-08-13"),
    Patent("ZZ100001B", "Flexible battery", "A flexible battery is disclosed.",
           "Sample Devices Inc.", "Jordan Placeholder", "H01M 10/0525", "2022-01-05",
           "2023-07-01"),
    Patent("ZZ100002A", "電池的檢測裝置", "一種檢測裝置，用於電池。", "虛構電子股份有限公司",
           "張三", "G01R 31/36", "2021-11-30", "2022-12-24"),
]


def request(ratio=1, chinese="微軟正黑體", latin="Brush Script MT", command="TI=電池", bound=5):
    return start_request(command, bound, ratio=ratio, chinese=chinese, latin=latin)


def write(sent, hits=HITS, when=WHEN, found=42):
    return write_job_files(parse_request(sent), Found(found, list(hits)), when)


@pytest.fixture
def working(home):
    return home / "korvath" / "ZELQ專利檢索軟體"


def names(folder):
    return sorted(os.listdir(folder)) if folder.is_dir() else []


def body_texts(document):
    """Every paragraph of the body, tables included, in reading order."""
    texts = []
    for block in document.element.body.iterchildren():
        if block.tag == qn("w:p"):
            texts.append("".join(t.text or "" for t in block.iter(qn("w:t"))))
        elif block.tag == qn("w:tbl"):
            for cell in block.iter(qn("w:tc")):
                texts.append("".join(t.text or "" for t in cell.iter(qn("w:t"))))
    return texts


def text_runs(document):
    """Every run with text: body, tables and the page footer."""
    paragraphs = list(document.paragraphs)
    for table in document.tables:
        for row in table.rows:
            for cell in row.cells:
                paragraphs += cell.paragraphs
    paragraphs += document.sections[0].footer.paragraphs
    return [run for paragraph in paragraphs for run in paragraph.runs if run.text]


def font_slots(element):
    fonts = element.find(f"{qn('w:rPr')}/{qn('w:rFonts')}")
    return {slot: fonts.get(qn(f"w:{slot}")) for slot in ("ascii", "hAnsi", "eastAsia")}


def run_sizes(document, text):
    return {run.font.size.pt for run in text_runs(document) if run.text == text}


# --- the report ---------------------------------------------------------------------------------

def test_a_report_and_its_list_are_written_side_by_side(working):
    items = write(request())
    assert items == [f"報告已存：{REPORT}"]
    assert names(working) == [LISTING, REPORT]


def test_the_report_shows_the_job_and_the_patents_closest_first(working):
    write(request(command="TI=電池 OR battery", bound=3), found=42)
    texts = body_texts(docx.Document(working / REPORT))
    assert texts[:2] == ["專利檢索報告", "ZELQ專利檢索軟體"]
    summary = dict(zip(texts[3:17:2], texts[4:17:2], strict=True))
    assert summary == {"檢索指令": "TI=電池 OR battery", "檢索時間": "2026-03-04 05:06:07",
                       "符合筆數": "42 筆", "列出筆數": "3 筆（最接近的 3 筆為上限）",
                       "中文字體": "微軟正黑體", "英文字體": "Brush Script MT",
                       "文字大小比例": "1"}
    headings = [text for text in texts if text[:2] in ("1.", "2.", "3.", "4.")]
    assert headings == ["1.　ZZ100003A　固態電池模組", "2.　ZZ100001B　Flexible battery",
                        "3.　ZZ100002A　電池的檢測裝置"]
    first = texts.index(headings[0]) + 1
    assert texts[first:first + 16] == [
        "公告號", "ZZ100003A", "名稱", "固態電池模組", "申請人", "範例能源股份有限公司",
        "發明人", "王小明; 陳大文", "IPC", "H01M 10/0562; H01M 50/20", "申請日", "2023-03-20",
        "公告日", "2024-08-13", "摘要", "本發明提供一種固態電池模組。"]


def test_chinese_and_latin_text_get_their_own_font_slots_everywhere(working):
    write(request(chinese="新細明體", latin="Calibri"))
    document = docx.Document(working / REPORT)
    expected = {"ascii": "Calibri", "hAnsi": "Calibri", "eastAsia": "新細明體"}
    defaults = document.styles.element.find(f"{qn('w:docDefaults')}/{qn('w:rPrDefault')}")
    assert font_slots(defaults) == expected
    # A theme font would win over the named ones.
    assert not [name for name in defaults.find(f"{qn('w:rPr')}/{qn('w:rFonts')}").attrib
                if "Theme" in name or "theme" in name]
    for style in ("Normal", "報告標題", "報告章節", "專利標題", "表格文字"):
        assert font_slots(document.styles[style].element) == expected, style
    runs = text_runs(document)
    assert len(runs) > 40
    assert [run.text for run in runs if font_slots(run.element) != expected] == []


@pytest.mark.parametrize("chinese, latin", [(None, ""), (17, "  "), ("", None)])
def test_a_request_that_names_no_font_gets_the_window_defaults(working, chinese, latin):
    assert write(request(chinese=chinese, latin=latin)) == [f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    assert font_slots(document.styles["Normal"].element) == {
        "ascii": "Calibri", "hAnsi": "Calibri", "eastAsia": "標楷體"}


# Title, section heading, patent heading, table text, in points; half points are Word's unit.
SIZES = [
    (1, (18, 14, 12, 10.5)),
    (1.2, (21.5, 17, 14.5, 12.5)),
    (0.85, (15.5, 12, 10, 9)),
    (2, (36, 28, 24, 21)),
    (0.1, (2, 1.5, 1, 1)),
    (10, (180, 140, 120, 105)),
]


@pytest.mark.parametrize("ratio, sizes", SIZES)
def test_every_size_is_its_base_size_times_the_ratio(working, ratio, sizes):
    items = write(request(ratio=ratio))
    assert items == [f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    title, heading, patent, table = sizes
    assert run_sizes(document, "專利檢索報告") == {title}
    assert run_sizes(document, "一、檢索條件") == {heading}
    assert run_sizes(document, "1.　ZZ100003A　固態電池模組") == {patent}
    assert run_sizes(document, "申請人") == {table}
    assert run_sizes(document, "範例能源股份有限公司") == {table}
    assert {run.font.size.pt for run in text_runs(document)} == {title, heading, patent, table}
    assert document.styles["Normal"].font.size.pt == patent
    assert document.styles["表格文字"].font.size.pt == table


@pytest.mark.parametrize("ratio", [True, "1.2", None, math.nan, math.inf, -math.inf, 0, -1.5,
                                   0.09, 10.01, 20, [1]])
def test_a_ratio_that_is_no_usable_number_gives_size_1_and_one_item(working, ratio):
    items = write(request(ratio=ratio))
    assert items == [
        f"「文字大小比例」必須是 0.1 到 10 之間的數字，收到的是 {ratio!r}；報告以 1 排版",
        f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    assert run_sizes(document, "專利檢索報告") == {18}
    assert {run.font.size.pt for run in text_runs(document)} == {18, 14, 12, 10.5}
    texts = body_texts(document)
    assert texts[texts.index("文字大小比例") + 1] == f"1（收到的 {ratio!r} 無法使用）"


def test_text_that_xml_cannot_hold_still_gets_a_report(working):
    items = write(request(command="電池\x00\x1b[31m AND\x0b x"))
    assert items == [f"報告已存：{REPORT}"]
    texts = body_texts(docx.Document(working / REPORT))
    assert texts[texts.index("檢索指令") + 1] == "電池\ufffd\ufffd[31m AND\ufffd x"


@pytest.mark.parametrize("taken, stem", [
    ([], "20260304-050607"),
    (["檢索報告_20260304-050607.docx"], "20260304-050607_2"),
    (["檢索列表_20260304-050607.csv"], "20260304-050607_2"),
    (["檢索列表_20260304-050607.csv", "檢索報告_20260304-050607_2.docx",
      "檢索列表_20260304-050607_3.csv"], "20260304-050607_4"),
])
def test_report_and_list_take_the_same_free_suffix(working, taken, stem):
    working.mkdir(parents=True)
    for name in taken:
        (working / name).write_text("kept", encoding="utf-8")
    items = write(request())
    assert items == [f"報告已存：檢索報告_{stem}.docx"]
    assert names(working) == sorted([*taken, f"檢索報告_{stem}.docx", f"檢索列表_{stem}.csv"])
    assert all((working / name).read_text(encoding="utf-8") == "kept" for name in taken)


# --- the list ---------------------------------------------------------------------------------

def read_list(path):
    with open(path, encoding="utf-8-sig", newline="") as handle:
        reader = csv.DictReader(handle)
        return reader.fieldnames, list(reader)


def test_the_list_is_one_table_with_a_bom(working):
    write(request(bound=3))
    raw = (working / LISTING).read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf\xe5\xba\x8f\xe8\x99\x9f,")  # BOM, then 序號
    header, rows = read_list(working / LISTING)
    assert header == HEADER
    assert rows == [
        dict(zip(HEADER, ["1", "ZZ100003A", "固態電池模組", "範例能源股份有限公司",
                          "王小明; 陳大文", "H01M 10/0562; H01M 50/20", "2023-03-20",
                          "2024-08-13", "本發明提供一種固態電池模組。"], strict=True)),
        dict(zip(HEADER, ["2", "ZZ100001B", "Flexible battery", "Sample Devices Inc.",
                          "Jordan Placeholder", "H01M 10/0525", "2022-01-05", "2023-07-01",
                          "A flexible battery is disclosed."], strict=True)),
        dict(zip(HEADER, ["3", "ZZ100002A", "電池的檢測裝置", "虛構電子股份有限公司", "張三",
                          "G01R 31/36", "2021-11-30", "2022-12-24", "一種檢測裝置，用於電池。"],
                     strict=True)),
    ]


# What a record holds, and what the list's cell must read for no spreadsheet to evaluate it.
CELLS = [
    ("=SUM(A1:A9)", "'=SUM(A1:A9)"),
    ('=HYPERLINK("http://x.example","y")', '\'=HYPERLINK("http://x.example","y")'),
    ("+886 2 1234", "'+886 2 1234"),
    ("-5", "'-5"),
    ("@SUM(1)", "'@SUM(1)"),
    ("\t=1", "'\t=1"),
    ("\r=1", "'\r=1"),
    ("電池=1", "電池=1"),
    (" =1", " =1"),
    ("'=1", "'=1"),
    ("＝1", "＝1"),
    ("", ""),
]


def test_cells_that_a_spreadsheet_would_evaluate_get_an_apostrophe(working):
    # One record per case, the case text in every text field; the number tells them apart.
    hits = [Patent(f"ZZ2{place:05d}A", *[text] * 7) for place, (text, _) in
            enumerate(CELLS, start=1)]
    hits.append(Patent("-ZZ1", *["plain"] * 7))
    write(request(), hits=hits)
    _, rows = read_list(working / LISTING)
    assert [[row[column] for column in HEADER] for row in rows] == [
        [str(place), f"ZZ2{place:05d}A", *[shown] * 7]
        for place, (_, shown) in enumerate(CELLS, start=1)
    ] + [["13", "'-ZZ1", *["plain"] * 7]]


# --- writes that fail -------------------------------------------------------------------------

@pytest.mark.parametrize("blocked, left", [
    ("korvath/ZELQ專利檢索軟體", ["ZELQ專利檢索軟體", "korvath"]),
    ("korvath", ["korvath"]),
])
def test_a_file_where_the_folder_should_be_costs_one_item_and_writes_nothing(home, working,
                                                                            blocked, left):
    (home / blocked).parent.mkdir(parents=True, exist_ok=True)
    (home / blocked).write_text("not a folder", encoding="utf-8")
    items = write(request())
    assert items == [f"工作資料夾無法建立，檢索報告與檢索列表都未寫入：{working}"
                     "（路徑上有同名的檔案，不是資料夾）"]
    assert (home / blocked).read_text(encoding="utf-8") == "not a folder"
    assert sorted(path.name for path in home.rglob("*")) == left


@pytest.fixture
def small_disk(working):
    """Mount a tmpfs of the given size as the working folder, or skip where mounting is not
    allowed."""
    working.mkdir(parents=True)

    def mount(size):
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                               str(working)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"no tmpfs can be mounted here: {done.stderr.strip()}")
        return working

    yield mount
    if os.path.ismount(working):
        subprocess.run(["umount", str(working)], check=True)


def fill(folder):
    with open(folder / "filler", "wb", buffering=0) as filler, pytest.raises(OSError) as full:
        while True:
            filler.write(b"\0" * 4096)
    assert full.value.errno == errno.ENOSPC


def test_a_disk_that_fills_during_the_report_keeps_only_the_whole_list(small_disk):
    folder = small_disk("8k")  # the list fits, the report (tens of kB) does not
    items = write(request())
    assert items == [f"檢索報告無法寫入：{REPORT}（磁碟空間不足）"]
    assert names(folder) == [LISTING]
    assert read_list(folder / LISTING)[1][0]["公告號"] == "ZZ100003A"


def test_a_full_disk_leaves_neither_file_and_says_so_for_each(small_disk):
    folder = small_disk("64k")
    fill(folder)
    items = write(request())
    assert items == [f"檢索列表無法寫入：{LISTING}（磁碟空間不足）",
                     f"檢索報告無法寫入：{REPORT}（磁碟空間不足）"]
    assert names(folder) == ["filler"]


def test_a_job_whose_files_cannot_be_written_still_ends_with_its_marker(home, working):
    working.parent.mkdir(parents=True)
    working.write_text("not a folder", encoding="utf-8")

    def window(queues, events):
        items, deadline = [], time.monotonic() + 30
        # One request at a time: a request still waiting when the next one comes is answered
        # with its marker alone.
        for command in ("電池", "PA=nobody-at-all"):
            queues["起始數據"].put(request(command=command, bound=2))
            markers = items.count(MARKER) + 1
            while items.count(MARKER) < markers:
                assert time.monotonic() < deadline, items
                if not queues["get_receipt"].empty():
                    items.append(queues["get_receipt"].get())
                else:
                    time.sleep(0.01)
        window.items = items
        queues["end"].put(None)
        events["end"].set()
        queues["起始數據"].put(None)

    assert run_host(window, "thread", join_seconds=8.0) == 0
    first = window.items[:window.items.index(MARKER)]
    assert len(first) == 3
    assert first[2] == (f"工作資料夾無法建立，檢索報告與檢索列表都未寫入：{working}"
                        "（路徑上有同名的檔案，不是資料夾）")
    assert window.items[4:] == ["資料庫：內建示範資料（300 筆）　查無符合的專利", MARKER]


# --- the atomic write itself ------------------------------------------------------------------

def test_a_write_that_fails_part_way_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "list.csv"
    target.write_bytes(b"the complete old list")

    def produce(stream):
        stream.write(b"x" * 100_000)
        raise OSError(errno.ENOSPC, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        write_atomically(target, produce)
    assert os.listdir(tmp_path) == ["list.csv"]
    assert target.read_bytes() == b"the complete old list"


def test_an_interrupted_write_leaves_nothing(tmp_path):
    def produce(stream):
        stream.write(b"half")
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        write_atomically(tmp_path / "report.docx", produce)
    assert os.listdir(tmp_path) == []


def test_a_finished_write_has_the_usual_permissions(tmp_path):
    previous = os.umask(0o022)
    try:
        write_atomically(tmp_path / "report.docx", lambda stream: stream.write(b"whole"))
    finally:
        os.umask(previous)
    assert os.listdir(tmp_path) == ["report.docx"]
    assert (tmp_path / "report.docx").read_bytes() == b"whole"
    assert (tmp_path / "report.docx").stat().st_mode & 0o777 == 0o644
