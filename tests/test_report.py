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
import zipfile
from pathlib import Path

import docx
import pytest
from docx.oxml.ns import qn
from protocol_harness import searching
from support import MARKER, start_request

import zelq_host
from zelq_host.host import run_host
from zelq_host.jobfiles import Searched, write_job_files
from zelq_host.jobfiles.atomic_file import write_atomically
from zelq_host.jobfiles.marking import first_claim, marked_spans, wanted_terms
from zelq_host.protocol import parse_request
from zelq_host.search.collection import Collection
from zelq_host.search.importer import open_collection
from zelq_host.search.records import Found, Patent
from zelq_host.search.syntax import parse
from zelq_host.worker import answer

WHEN = datetime.datetime(2026, 3, 4, 5, 6, 7)
REPORT, LISTING = "檢索報告_20260304-050607.docx", "檢索列表_20260304-050607.csv"
HEADER = ["序號", "公告號", "名稱", "申請人", "發明人", "IPC", "申請日", "公告日", "摘要"]
# The list's further columns, after those: every other field of the record.
MORE_HEADER = ["公開號", "公開日", "證書號", "證書公告日", "申請號", "專利類型", "申請專利範圍",
               "說明書", "代理人", "CPC", "LOC", "優先權"]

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


def write(sent, hits=HITS, when=WHEN, found=42, searched=None, template=None):
    return write_job_files(parse_request(sent), Found(found, list(hits)), when,
                           searched=searched, template=template)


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


SEARCHED = Searched("tw_patents.csv", 1234, "2015-01-06", "2024-12-31")


def table_rows(table):
    """Each row of a table as the texts of its cells; a cell across the row is one text."""
    return [["".join(t.text or "" for t in cell.iter(qn("w:t"))) for cell in row.tc_lst]
            for row in table._tbl.tr_lst]


def test_the_report_shows_the_search_the_summary_and_the_patents_closest_first(working):
    write(request(command="TI=電池 AND NOT PA=示例", bound=3), found=42, searched=SEARCHED)
    document = docx.Document(working / REPORT)
    texts = body_texts(document)
    assert texts[:3] == ["專利檢索報告", "ZELQ專利檢索軟體", "一、檢索條件"]
    search, summary, *hits = document.tables
    assert table_rows(search) == [
        ["資料庫", "tw_patents.csv"], ["資料筆數", "1,234 筆"],
        ["資料期間", "2015-01-06 至 2024-12-31（公開／公告日）"],
        ["檢索時間", "2026-03-04 05:06:07"], ["檢索指令", "TI=電池 AND NOT PA=示例"],
        ["檢索策略", "名稱含「電池」，且申請人不含「示例」"], ["符合筆數", "42 筆"],
        ["列出筆數", "3 筆（依接近程度，最多列出 3 筆）"]]
    assert table_rows(summary) == [
        ["序號", "號碼", "名稱", "申請人", "日期", "命中欄位"],
        ["1", "ZZ100003A", "固態電池模組", "範例能源股份有限公司", "2024-08-13", "名稱"],
        ["2", "ZZ100001B", "Flexible battery", "Sample Devices Inc.", "2023-07-01", ""],
        ["3", "ZZ100002A", "電池的檢測裝置", "虛構電子股份有限公司", "2022-12-24", "名稱"]]
    # The fonts and the ratio are the styles' business, not a search condition.
    assert not {"中文字體", "英文字體", "文字大小比例"} & set(texts)
    headings = [text for text in texts if text[:2] in ("1.", "2.", "3.", "4.")]
    assert headings == ["1.　ZZ100003A　固態電池模組", "2.　ZZ100001B　Flexible battery",
                        "3.　ZZ100002A　電池的檢測裝置"]
    assert table_rows(hits[0]) == [
        ["公開號", "ZZ100003A", "公開日", "2024-08-13"], ["申請日", "2023-03-20"],
        ["申請人", "範例能源股份有限公司"], ["發明人", "王小明; 陳大文"],
        ["IPC", "H01M 10/0562; H01M 50/20"], ["【摘要】本發明提供一種固態電池模組。"]]
    assert table_rows(hits[1])[0] == ["公告號", "ZZ100001B", "公告日", "2023-07-01"]
    assert texts[-1].startswith("說明：本報告依上列資料庫與檢索指令自動產生")


def test_the_worker_names_the_collection_it_searched(home, working):
    collection = Collection.demo()
    try:
        items = answer(searching(collection), request(command="TI=電池", bound=2))
    finally:
        collection.close()
    report = next(name for name in names(working) if name.endswith(".docx"))
    assert items[-1] == f"報告已存：{report}"
    search = docx.Document(working / report).tables[0]
    assert table_rows(search)[:3] == [
        ["資料庫", "示範資料（虛構專利）"], ["資料筆數", "300 筆"],
        ["資料期間", "2015-11-26 至 2025-01-11（公開／公告日）"]]


def test_an_imported_collection_is_named_by_its_file(home, tmp_path):
    source = tmp_path / "我的專利.csv"
    source.write_text("公告號,名稱,公告日\nA1,電池,2020-05-06\nA2,電容,2019-01-02\n"
                      "A3,電阻,\n", encoding="utf-8")
    collection, _ = open_collection(source, progress=False)
    try:
        assert Searched.of(collection) == Searched("我的專利.csv", 3, "2019-01-02", "2020-05-06")
    finally:
        collection.close()


GRANT = Patent("ZZI700001B", "電池殼體", "一種電池殼體。", "範例公司", "王一", "H01M 50/10",
               "2020-01-02", "2022-03-04", pub_number="ZZ202100001A", pub_date="2021-05-06",
               grant_number="ZZI700001B", grant_date="2022-03-04", application_number="109100001",
               patent_type="發明", claims="1. 一種電池殼體，包含一底座。\n2. 如請求項1所述之電池殼體。",
               agent="林代理", cpc="H01M 50/10", priorities="JP 2019-000001 2019-03-04; US 62/000,001")
APPLICATION = Patent("ZZ202200002A", "電池管理", "", "範例公司", "李二", "", "2021-02-03",
                     "2022-08-09", pub_number="ZZ202200002A", pub_date="2022-08-09",
                     patent_type="發明")
UTILITY = Patent("ZZM600003U", "電池夾", "一種電池夾。", "範例公司", "張三", "H01M 50/20",
                 "2021-01-01", "2021-06-01", grant_number="ZZM600003U", grant_date="2021-06-01",
                 patent_type="新型")
DESIGN = Patent("ZZD200004S", "電池盒", "", "範例公司", "趙四", "", "2021-03-03", "2021-09-09",
                grant_number="ZZD200004S", grant_date="2021-09-09", patent_type="設計",
                loc="03-01")
UNKNOWN_GRANT = Patent("ZZ100005B", "電池座", "", "", "", "", "", "2020-01-01")


@pytest.mark.parametrize("hit, rows", [
    (GRANT, [["公告號", "ZZI700001B", "公告日", "2022-03-04"],
             ["公開號", "ZZ202100001A", "公開日", "2021-05-06"], ["專利種類", "發明"],
             ["申請號", "109100001", "申請日", "2020-01-02"],
             ["優先權", "JP 2019-000001 2019-03-04US 62/000,001"],
             ["申請人", "範例公司"], ["發明人", "王一"], ["代理人", "林代理"],
             ["IPC", "H01M 50/10"], ["CPC", "H01M 50/10"], ["【摘要】一種電池殼體。"],
             ["【請求項 1】1. 一種電池殼體，包含一底座。"]]),
    (APPLICATION, [["公開號", "ZZ202200002A", "公開日", "2022-08-09"], ["專利種類", "發明"],
                   ["申請日", "2021-02-03"], ["申請人", "範例公司"], ["發明人", "李二"]]),
    (UTILITY, [["公告號", "ZZM600003U", "公告日", "2021-06-01"], ["專利種類", "新型"],
               ["申請日", "2021-01-01"], ["申請人", "範例公司"], ["創作人", "張三"],
               ["IPC", "H01M 50/20"], ["【摘要】一種電池夾。"]]),
    (DESIGN, [["公告號", "ZZD200004S", "公告日", "2021-09-09"], ["專利種類", "設計"],
              ["申請日", "2021-03-03"], ["申請人", "範例公司"], ["創作人", "趙四"],
              ["LOC", "03-01"]]),
    (UNKNOWN_GRANT, [["公告號", "ZZ100005B", "公告日", "2020-01-01"]]),
], ids=["grant", "published application", "utility model", "design", "kind code B"])
def test_each_hit_has_the_labels_of_its_kind_and_no_empty_row(working, hit, rows):
    write(request(command="電池"), hits=[hit])
    document = docx.Document(working / REPORT)
    shown = table_rows(document.tables[2])
    assert shown == rows
    if hit is GRANT:  # one priority claim a line
        priority = document.tables[2]._tbl.tr_lst[4].tc_lst[1]
        assert [t.text for t in priority.iter(qn("w:t"))] == [
            "JP 2019-000001 2019-03-04", "US 62/000,001"]
        assert len(list(priority.iter(qn("w:br")))) == 1


def marked_runs(document):
    runs = []
    for paragraph in document.element.body.iter(qn("w:p")):
        for run in paragraph.iter(qn("w:r")):
            properties = run.find(qn("w:rPr"))
            colour = None if properties is None else properties.find(qn("w:color"))
            if colour is not None:
                bold = properties.find(qn("w:b"))
                assert bold is not None and bold.get(qn("w:val")) in (None, "1", "true")
                runs.append(("".join(t.text for t in run.iter(qn("w:t"))), colour.get(qn("w:val"))))
    return runs


def test_the_commands_terms_are_bold_and_coloured_in_title_abstract_and_claim(working):
    hit = GRANT._replace(title="Battery 電池殼體", abstract="電池殼體，適用於 ＢＡＴＴＥＲＩＥＳ 與 battery。",
                         claims="1. 一種電池殼體，batteries 皆可。")
    write(request(command='(電池 OR batter*) NOT PA=範例X AND NOT "殼體X"'), hits=[hit])
    document = docx.Document(working / REPORT)
    assert marked_runs(document) == [
        ("Battery", "C00000"), ("電池", "C00000"),              # summary title
        ("Battery", "C00000"), ("電池", "C00000"),              # heading
        ("電池", "C00000"), ("ＢＡＴＴＥＲＩＥＳ", "C00000"), ("battery", "C00000"),  # abstract
        ("電池", "C00000"), ("batteries", "C00000")]            # claim 1
    # The runs around a mark keep the plain face.
    heading = next(p for p in document.paragraphs if p.text.startswith("1.　"))
    assert [(run.text, run.bold, run.font.color.rgb) for run in heading.runs] == [
        ("1.　ZZI700001B　", True, None), ("Battery", True, docx.shared.RGBColor(0xC0, 0, 0)),
        (" ", None, None), ("電池", True, docx.shared.RGBColor(0xC0, 0, 0)), ("殼體", None, None)]


@pytest.mark.parametrize("command, text, spans", [
    ("電池", "固態電池與電池", [(2, 4), (5, 7)]),
    ("battery", "Battery batteries BATTERY", [(0, 7), (18, 25)]),
    ("batter*", "Batteries, battery", [(0, 9), (11, 18)]),
    ("ＴＩ＝電池 OR 固態", "固態電池", [(0, 4)]),
    ('"solid state"', "A Solid   State cell", [(2, 15)]),
    ("NOT 電池", "電池", []),
    ("PA=電池", "電池", []),
    ("ﬁle", "a ﬁle", [(2, 5)]),
    # Both terms of a proximity pair are marked; a pair under NOT marks nothing.
    ("電池 NEAR/2 模組", "電池與模組", [(0, 2), (3, 5)]),
    ("x NOT (電池 NEAR 模組)", "電池與模組", []),
])
def test_marked_places_follow_the_matching_rules(command, text, spans):
    assert marked_spans(text, wanted_terms(parse(command)).marked) == spans


@pytest.mark.parametrize("claims, first", [
    ("1. 一種電池。\n2. 如請求項1所述之電池。", "1. 一種電池。"),
    ("1、一種電池。\n 2、如請求項1。", "1、一種電池。"),
    ("【請求項1】一種電池。\n【請求項2】如請求項1。", "【請求項1】一種電池。"),
    ("一種電池，包含2. 個電極。", "一種電池，包含2. 個電極。"),
    ("  一種電池。  ", "一種電池。"),
])
def test_the_first_claim_ends_where_the_second_begins(claims, first):
    assert first_claim(claims) == first


def test_hits_are_kept_whole_and_the_summary_repeats_its_header(working):
    write(request(command="電池"), hits=[GRANT, UTILITY])
    document = docx.Document(working / REPORT)
    search, summary, *hits = document.tables
    for table in document.tables:
        assert all(row._tr.trPr.find(qn("w:cantSplit")) is not None for row in table.rows)
    assert summary._tbl.tr_lst[0].trPr.find(qn("w:tblHeader")) is not None

    def keeps(table):
        return [any(p.paragraph_format.keep_with_next for p in row.cells[0].paragraphs)
                for row in table.rows]

    for table in hits:
        assert keeps(table) == [True] * (len(table.rows) - 1) + [False]
    assert keeps(search) == [True] * (len(search.rows) - 1) + [False]
    assert keeps(summary) == [True] + [False] * (len(summary.rows) - 1)
    heading = next(p for p in document.paragraphs if p.text.startswith("1.　"))
    assert heading.style.paragraph_format.keep_with_next
    assert all(p.style.paragraph_format.keep_together for p in document.paragraphs if p.text)


def test_the_footer_counts_pages_with_word_fields(working):
    write(request())
    footer = docx.Document(working / REPORT).sections[0].footer
    xml = footer._element
    assert [t.text for t in xml.iter(qn("w:t"))] == ["第 ", "1", " 頁，共 ", "1", " 頁"]
    assert [i.text for i in xml.iter(qn("w:instrText"))] == [" PAGE ", " NUMPAGES "]
    assert [f.get(qn("w:fldCharType")) for f in xml.iter(qn("w:fldChar"))] == [
        "begin", "separate", "end"] * 2


def test_the_files_properties_name_the_report_its_maker_and_its_time(working):
    write(request(command="TI=電池"))
    document = docx.Document(working / REPORT)
    properties = document.core_properties
    assert (properties.title, properties.author, properties.last_modified_by,
            properties.language, properties.comments, properties.subject) == (
        "專利檢索報告", "ZELQ專利檢索軟體", "ZELQ專利檢索軟體", "zh-TW", "", "TI=電池")
    when = WHEN.astimezone(datetime.UTC)
    assert properties.created == properties.modified == when
    with zipfile.ZipFile(working / REPORT) as package:
        core = package.read("docProps/core.xml").decode()
        parts = package.namelist()
    assert "python-docx" not in core and "2013" not in core
    # No picture of a blank page for the file manager's preview.
    assert not [name for name in parts if "thumbnail" in name]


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
    (6, (108, 84, 72, 63)),
]


@pytest.mark.parametrize("ratio, sizes", SIZES)
def test_every_size_is_its_base_size_times_the_ratio(working, ratio, sizes):
    items = write(request(ratio=ratio))
    assert items == [f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    title, heading, patent, table = sizes
    assert run_sizes(document, "專利檢索報告") == {title}
    assert run_sizes(document, "一、檢索條件") == {heading}
    assert run_sizes(document, "1.　ZZ100003A　") == {patent}
    assert run_sizes(document, "申請人") == {table}
    assert run_sizes(document, "範例能源股份有限公司") == {table}
    assert {run.font.size.pt for run in text_runs(document)} == {title, heading, patent, table}
    assert document.styles["Normal"].font.size.pt == patent
    assert document.styles["表格文字"].font.size.pt == table


@pytest.mark.parametrize("ratio", [True, "1.2", None, math.nan, math.inf, -math.inf, 0, -1.5,
                                   0.09, 6.01, 10, 20, [1]])
def test_a_ratio_that_is_no_usable_number_gives_size_1_and_one_item(working, ratio):
    items = write(request(ratio=ratio))
    assert items == [
        f"「文字大小比例」必須是 0.1 到 6 之間的數字，收到的是 {ratio!r}；報告以 1 排版",
        f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    assert run_sizes(document, "專利檢索報告") == {18}
    assert {run.font.size.pt for run in text_runs(document)} == {18, 14, 12, 10.5}
    assert "文字大小比例" not in body_texts(document)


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


def grid_cm(table):
    return [round(int(column.get(qn("w:w"))) / 567, 2)
            for column in table._tbl.find(qn("w:tblGrid")).iter(qn("w:gridCol"))]


@pytest.mark.parametrize("ratio", [1, 1.5, 2, 4])
def test_every_table_is_as_wide_as_the_text(working, ratio):
    write(request(ratio=ratio), hits=[GRANT, UTILITY])
    for table in docx.Document(working / REPORT).tables:
        assert sum(grid_cm(table)) == pytest.approx(17.0, abs=0.05)


@pytest.mark.parametrize("ratio, points", [(1, 10.5), (1.5, 16)])
def test_label_and_head_cells_are_wide_enough_for_their_text_on_one_line(working, ratio, points):
    write(request(ratio=ratio), hits=[GRANT, UTILITY])
    search, summary, *hits = docx.Document(working / REPORT).tables
    em = points / 72 * 2.54  # one Chinese character, in cm
    padding = 0.2
    assert grid_cm(search)[0] >= 4 * em + padding            # 資料筆數
    assert min(grid_cm(hits[0])[0], grid_cm(hits[0])[2]) >= 4 * em + padding  # 專利種類
    ranks, numbers, title, applicant, dates, fields = grid_cm(summary)
    assert ranks >= 2 * em + padding and applicant >= 3 * em + padding
    assert fields >= 4 * em + padding
    assert numbers >= 10 * 0.5 * em + padding and dates >= 10 * 0.45 * em + padding
    assert title >= 2.4


# --- templates ------------------------------------------------------------------------------

EXAMPLE = Path(zelq_host.__file__).parent / "data" / "報告範本.docx"


def all_text(document):
    """The text of the body, the headers and the footers, paragraph by paragraph."""
    parts = [document.element.body]
    for section in document.sections:
        parts += [section.header._element, section.footer._element]
    return ["".join(t.text or "" for t in p.iter(qn("w:t")))
            for part in parts for p in part.iter(qn("w:p"))]


def test_the_example_template_keeps_its_letterhead_and_is_filled(working):
    items = write(request(command="TI=電池 & <x>", bound=3), hits=[GRANT, *HITS[:1]],
                  searched=SEARCHED, template=str(EXAMPLE))
    assert items == [f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    header = [p.text for p in document.sections[0].header.paragraphs]
    assert header == ["範例專利商標事務所", "台北市範例路 1 號　電話 (02) 0000-0000"]
    assert round(document.sections[0].top_margin.cm, 2) == 3.0
    texts = [text for text in body_texts(document) if text]
    assert texts == [
        "專利檢索報告", "檢索時間：2026-03-04 05:06:07",
        "資料庫：tw_patents.csv（1234 筆，2015-01-06 至 2024-12-31）",
        "檢索指令：TI=電池 & <x>", "檢索策略：名稱含「電池」，且名稱或摘要含「&」，且名稱或摘要含「<x>」",
        "符合 42 筆，列出最接近的 2 筆。", "檢索結果",
        "1. ZZI700001B　電池殼體", "申請人：範例公司　日期：2022-03-04", "摘要：一種電池殼體。",
        "請求項 1：1. 一種電池殼體，包含一底座。",
        "2. ZZ100003A　固態電池模組", "申請人：範例能源股份有限公司　日期：2024-08-13",
        "摘要：本發明提供一種固態電池模組。"]
    assert not [text for text in all_text(document) if "{" in text or "}" in text]
    properties = document.core_properties
    assert (properties.author, properties.title, properties.language) == (
        "範例專利商標事務所", "專利檢索報告", "zh-TW")
    assert properties.created == WHEN.astimezone(datetime.UTC)


def test_a_template_without_placeholders_gets_the_report_after_its_own_content(working,
                                                                              tmp_path):
    template = docx.Document()
    template.sections[0].left_margin = docx.shared.Cm(3.5)
    template.sections[0].header.paragraphs[0].text = "Example IP Office, letterhead"
    template.add_paragraph("Dear client,")
    template.core_properties.author = "Example IP Office"
    template.save(tmp_path / "letter.docx")
    assert write(request(), template=str(tmp_path / "letter.docx")) == [f"報告已存：{REPORT}"]
    document = docx.Document(working / REPORT)
    texts = body_texts(document)
    assert texts[:4] == ["Dear client,", "專利檢索報告", "ZELQ專利檢索軟體", "一、檢索條件"]
    assert [p.text for p in document.sections[0].header.paragraphs] == [
        "Example IP Office, letterhead"]
    assert round(document.sections[0].left_margin.cm, 2) == 3.5
    assert document.core_properties.author == "Example IP Office"
    assert len(document.tables) == 2 + len(HITS)


def test_an_empty_template_entry_chooses_the_default_report(working):
    assert write(request(), template="") == [f"報告已存：{REPORT}"]
    assert body_texts(docx.Document(working / REPORT))[0] == "專利檢索報告"


def broken_zip(path):
    with zipfile.ZipFile(path, "w") as package:
        package.writestr("hello.txt", "no document in here")


def placeholder(text):
    def make(path):
        document = docx.Document()
        document.add_paragraph(text)
        document.save(path)
    return make


@pytest.mark.parametrize("make, why", [
    (lambda path: path.write_text("not a document", encoding="utf-8"), "不是可讀取的 .docx 檔案"),
    (broken_zip, "不是可讀取的 .docx 檔案"),
    (lambda path: None, "找不到這個檔案"),
    (lambda path: path.mkdir(), "這是資料夾，不是檔案"),
    (placeholder("{{ 檢索指令 "), "預留位置的寫法有誤，請檢查 {{ }} 與 {% %} 是否成對、名稱是否正確"),
    (placeholder("{{ 檢索指令.__class__.__mro__[1].__subclasses__() }}"),
     "預留位置的寫法有誤，請檢查 {{ }} 與 {% %} 是否成對、名稱是否正確"),
], ids=["text", "zip without a document", "missing", "folder", "placeholder that does not parse",
        "expression outside the sandbox"])
def test_a_template_that_cannot_be_used_is_told_in_one_line_and_the_default_is_written(
        working, tmp_path, make, why):
    template = tmp_path / "範本.docx"
    make(template)
    items = write(request(), template=str(template))
    assert items == [f"範本無法使用，報告以預設格式寫成：範本.docx（{why}）", f"報告已存：{REPORT}"]
    assert body_texts(docx.Document(working / REPORT))[:3] == [
        "專利檢索報告", "ZELQ專利檢索軟體", "一、檢索條件"]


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
    assert header == HEADER + MORE_HEADER
    assert all(row[column] == "" for row in rows for column in MORE_HEADER)
    assert [{column: row[column] for column in HEADER} for row in rows] == [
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


def test_the_list_holds_every_field_of_a_record(working):
    granted = Patent(
        "TWI800001B", "電池模組", "一種電池模組。", "示例科技股份有限公司", "陳測試; 林示範",
        "H01M 10/42", "2021-03-04", "2023-05-01", pub_number="TW202212345A",
        pub_date="2022-09-01", grant_number="TWI800001B", grant_date="2023-05-01",
        application_number="110108123", patent_type="發明",
        claims="1. 一種電池模組，包含殼體。\n2. 如請求項1所述之電池模組。",
        description="【技術領域】本發明係關於電池。", agent="吳範本; 周示例",
        cpc="H01M 10/42; Y02E 60/10", loc="", priorities="US 17/123,456 2020-03-05; JP 2020-1")
    write(request(), hits=[granted])
    _, rows = read_list(working / LISTING)
    assert [[row[column] for column in MORE_HEADER] for row in rows] == [[
        "TW202212345A", "2022-09-01", "TWI800001B", "2023-05-01", "110108123", "發明",
        "1. 一種電池模組，包含殼體。\n2. 如請求項1所述之電池模組。", "【技術領域】本發明係關於電池。",
        "吳範本; 周示例", "H01M 10/42; Y02E 60/10", "", "US 17/123,456 2020-03-05; JP 2020-1"]]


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
    # Full-width signs count, and so do invisible characters before a sign; NUL goes.
    ("＝1", "'＝1"),
    ("＋1 ＠x", "'＋1 ＠x"),
    ("－5", "'－5"),
    ("﹫x", "'﹫x"),
    ('\0=HYPERLINK("http://x.example","y")', '\'=HYPERLINK("http://x.example","y")'),
    ("\0\0+1", "'+1"),
    ("a\0b", "ab"),
    ("\u200b=1", "'\u200b=1"),
    ("\ufeff\u200e@x", "'\ufeff\u200e@x"),
    ("\x1b\n-1", "'\x1b\n-1"),
    ("\u200b電池", "\u200b電池"),
    ("\u3000=1", "\u3000=1"),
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
    ] + [[str(len(CELLS) + 1), "'-ZZ1", *["plain"] * 7]]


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
    assert window.items[4:] == ["資料庫：示範資料（虛構專利）（300 筆）　查無符合的專利", MARKER]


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
