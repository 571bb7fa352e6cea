"""The shapes a collection file comes in: Excel workbooks, Big5 with user-defined characters,
UTF-16 text, CR line ends, huge cells, JSON documents and deep JSON, file names in other bytes;
and the messages for the files and lines that cannot be read, which say what happened."""
import datetime
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import openpyxl
import pytest

import zelq_host
from zelq_host import cli
from zelq_host.search import big5_eudc, importer
from zelq_host.search.importer import CollectionError, ensure_index, open_collection

HEADER = "公告號,名稱,摘要,申請人,發明人,申請日,公告日\r\n"
GOOD = "TW100001A,固態電池模組,一種電池模組,示例科技股份有限公司,陳測試,2019-01-02,2020-03-04\r\n"
OTHER = "TW100002B,顯示面板,一種面板,範例光電股份有限公司,林示範,2018-05-06,2021-07-08\r\n"
# 𪜶 is not in Big5: the user-defined code FA40 stands for it in this export.
EUDC_NAME = b"\xb3\xaf\xfa\x40\xb5\xd8"  # 陳, the character at FA40, 華


def _import(path, *args, **options):
    return ensure_index(path, *args, progress=False, **options)


def _refusal(path, *args, **options):
    with pytest.raises(CollectionError) as caught:
        _import(path, *args, **options)
    return str(caught.value)


# --- the user-defined characters of Big5 -------------------------------------------------------

@pytest.mark.parametrize("code, point", [
    (b"\xfa\x40", 0xE000), (b"\xfa\x7e", 0xE03E), (b"\xfa\xa1", 0xE03F), (b"\xfa\xfe", 0xE09C),
    (b"\xfb\x40", 0xE09D), (b"\xfe\xfe", 0xE310),
    (b"\x8e\x40", 0xE311), (b"\xa0\xfe", 0xEEB7),
    (b"\x81\x40", 0xEEB8), (b"\x8d\xfe", 0xF6B0),
])
def test_user_defined_codes_read_as_the_private_use_characters_windows_gives_them(code, point):
    assert code.decode("cp950", big5_eudc.HANDLER) == chr(point)


def test_the_handler_adds_only_codes_that_cp950_leaves_undecoded():
    areas = [*range(0x81, 0x8E), *range(0x8E, 0xA1), *range(0xFA, 0xFF)]
    trails = [*range(0x40, 0x7F), *range(0xA1, 0xFF)]
    decoded = set()
    for lead in areas:
        for trail in trails:
            code = bytes([lead, trail])
            with pytest.raises(UnicodeDecodeError):
                code.decode("cp950")
            decoded.add(code.decode("cp950", big5_eudc.HANDLER))
    # One character each, all different, filling the private-use range without a gap.
    assert sorted(map(ord, decoded)) == list(range(0xE000, 0xF6B1))
    # Anything else that cp950 cannot read stays an error: a stray byte, a cut-off code.
    for broken in (b"a\x80b", b"\xfa", b"\xfa\x30"):
        with pytest.raises(UnicodeDecodeError):
            broken.decode("cp950", big5_eudc.HANDLER)


def test_a_big5_file_with_user_defined_characters_is_detected_and_kept_whole(home, tmp_path):
    source = tmp_path / "export.csv"
    eudc_row = (b"TW100003A," + "充電裝置,太陽能充電,".encode("cp950") + EUDC_NAME
                + b"," + EUDC_NAME + b",2019-01-01,2022-12-31\r\n")
    # Line 4 holds a byte that is no Big5 at all: that line alone is skipped, and the short
    # row after it is a row of its own.
    source.write_bytes((HEADER + GOOD).encode("cp950") + eudc_row + b"TW100004A,\x80\x80,x\r\n"
                       + "TW100005A,電池盒\r\n".encode("cp950") + OTHER.encode("cp950"))
    collection, report = open_collection(source)
    assert (report.imported, report.skipped) == (4, [(4, "無法以 cp950 解碼")])
    assert [hit.title for hit in collection.search("PN=TW100005A")] == ["電池盒"]
    assert report.remarks == [(3, "含有 Big5 造字（使用者自訂字元），以 Windows 的私用區字元讀入")]
    (hit,) = collection.search("PN=TW100003A")
    assert (hit.applicant, hit.inventors) == ("陳\ue000華", "陳\ue000華")
    collection.close()
    log = report.log.read_text(encoding="utf-8").splitlines()
    assert "encoding: cp950" in log
    assert "line 4: 無法以 cp950 解碼" in log
    assert "line 3 (imported): 含有 Big5 造字（使用者自訂字元），以 Windows 的私用區字元讀入" in log
    # Chosen by name, Big5 reads them the same way.
    again = _import(source, "big5")
    assert (again.reused, again.imported, again.remarks) == (False, 4, report.remarks)


# --- Excel workbooks ---------------------------------------------------------------------------

def _workbook(path, sheets):
    book = openpyxl.Workbook()
    book.remove(book.active)
    for name, rows in sheets.items():
        sheet = book.create_sheet(name)
        for row in rows:
            sheet.append(row)
    book.save(path)


XLSX_HEADER = ["公告號", "名稱", "摘要", "申請人", "發明人", "申請日", "公告日"]


def test_a_workbook_is_read_from_its_first_sheet_with_excel_dates_as_dates(home, tmp_path):
    source = tmp_path / "匯出.xlsx"
    # Row 1 is blank; the header is the first row that is not, as in a CSV file.
    _workbook(source, {"檢索結果": [
        [], XLSX_HEADER,
        ["TW100001A", "固態電池模組", "一種電池模組", "示例科技股份有限公司", "陳測試; 林示範",
         datetime.datetime(2019, 1, 2), datetime.date(2020, 3, 4)],
        [],
        ["TW100002B", "顯示面板", None, None, None, "2018/05/06", datetime.datetime(2021, 7, 8, 0, 0)],
        [None, "沒有號碼"],
        XLSX_HEADER,
        [1234567, "數字號碼", None, None, None, None, None],
    ], "其他": [XLSX_HEADER, ["TW9A", "別頁", "", "", "", "", ""]]})
    collection, report = open_collection(source)
    assert report.imported == 3
    assert report.skipped == [(6, "沒有公告號"),
                              (7, "是重複的標題列（例如兩份匯出檔接在一起），不當作專利匯入")]
    first = collection.search("PN=TW100001A")[0]
    assert (first.title, first.inventors, first.filing_date, first.publication_date) == (
        "固態電池模組", "陳測試; 林示範", "2019-01-02", "2020-03-04")
    second = collection.search("PN=TW100002B")[0]
    assert (second.filing_date, second.publication_date) == ("2018-05-06", "2021-07-08")
    assert [hit.title for hit in collection.search("PN=1234567")] == ["數字號碼"]
    collection.close()


def test_another_sheet_is_chosen_by_name_on_the_command_line(home, tmp_path, capsys):
    source = tmp_path / "匯出.xlsx"
    _workbook(source, {"第一頁": [XLSX_HEADER, ["TW1A", "第一頁的專利"]],
                       "第二頁": [XLSX_HEADER, ["TW2A", "第二頁的專利"], ["TW3A", "又一筆"]]})
    assert cli.main(["import", str(source), "--sheet", "第二頁"]) == 0
    assert capsys.readouterr().out.startswith(f"匯入完成：{source}，匯入 2 筆")
    # The window's worker opens the collection by its path alone: the sheet's index stays.
    assert _import(source).reused
    assert cli.main(["search", "--collection", str(source), "--sheet", "第一頁", "--json",
                     "PN=TW*"]) == 0
    assert json.loads(capsys.readouterr().out)["found"] == 1
    assert cli.main(["import", str(source), "--sheet", "第九頁"]) == 2
    assert capsys.readouterr().err == (f"Excel 活頁簿「{source}」沒有名為「第九頁」的工作表"
                                       "（有：第一頁、第二頁）\n")


# --- the messages ------------------------------------------------------------------------------

def _zip(path, names):
    with zipfile.ZipFile(path, "w") as archive:
        for name in names:
            archive.writestr(name, "x")


UNSUPPORTED = "；請另存為 .xlsx、CSV 或 TSV（UTF-8 或 Big5）或 JSON Lines 後再匯入"


@pytest.mark.parametrize("name, content, encoding, message", [
    ("old.xls", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504, None,
     "不支援的檔案格式：「{path}」是舊版 Excel 活頁簿（.xls）" + UNSUPPORTED),
    # Named as text, known by its first bytes.
    ("renamed.csv", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504, None,
     "不支援的檔案格式：「{path}」是Office 97–2003 格式的檔案（例如舊版 Excel 的 .xls）" + UNSUPPORTED),
    ("sheet.ods", b"PK\x03\x04", None, "不支援的檔案格式：「{path}」是OpenDocument 試算表（.ods）" + UNSUPPORTED),
    ("report.pdf.csv", b"%PDF-1.7\n", None, "不支援的檔案格式：「{path}」是PDF 文件" + UNSUPPORTED),
    ("archive.csv", ["data.csv"], None, "不支援的檔案格式：「{path}」是ZIP 壓縮檔（不是 Excel 活頁簿）" + UNSUPPORTED),
    ("broken.xlsx", b"not a workbook", None, "無法讀取 Excel 活頁簿「{path}」："),
    # UTF-8 read as Big5: the header does not decode at all.
    ("utf8.csv", (HEADER + GOOD).encode(), "cp950",
     "文字編碼看來不對：「{path}」的標題列（第 1 行）無法以 cp950 解碼，請用 --encoding 指定檔案的文字編碼"),
    # Big5 read as Latin-1: every byte decodes, to a header that UTF-8 cannot read but Big5
    # can.
    ("big5.csv", (HEADER + GOOD).encode("cp950"), "latin-1",
     "文字編碼看來不對：以 latin-1 讀取時認不出標題列，以 cp950 讀取才認得，請用 --encoding cp950 指定。"
     "「{path}」缺少必要的欄位：公告號（公告號、公開號、證書號、publication number、number）；"
     "名稱（名稱、專利名稱、title）"),
    # UTF-16 without its mark, read as UTF-8: NUL characters between the letters.
    ("wide.txt", "number\ttitle\r\nTW1A\tx\r\n".encode("utf-16-le"), "utf-8",
     "文字編碼看來不對：以 utf-8 讀取的標題列含有亂碼，請用 --encoding 指定檔案的文字編碼。"
     "「{path}」缺少必要的欄位"),
    # The same detected: without a mark, UTF-16 of ASCII reads as UTF-8.
    ("wide.tsv", "number\ttitle\r\nTW1A\tx\r\n".encode("utf-16-le"), None,
     "文字編碼看來不對：以 utf-8 讀取的標題列含有亂碼，請用 --encoding 指定檔案的文字編碼。"
     "「{path}」缺少必要的欄位"),
    # A quote that never closes in the only record: nothing came in, and the message says why.
    ("quote.csv", HEADER + 'TW100003A,"充電裝置,摘要\r\n' + OTHER, None,
     "「{path}」沒有可匯入的專利資料（略過 1 筆）：第 2 行：第 2 行的引號沒有結束，吞掉了其後 1 行"
     "（到第 3 行）"),
    # A header in the right encoding without the columns says only that.
    ("plain.csv", "名稱,摘要\r\n電池,x\r\n".encode(), None,
     "「{path}」缺少必要的欄位：公告號（公告號、公開號、證書號、publication number、number）"),
    ("cut.json", "[\n" + "{}, " * 10, None, "「{path}」不是有效的 JSON 文件（第 2 行第 41 字：Expecting value）"),
])
def test_a_file_that_cannot_be_read_says_why(home, tmp_path, name, content, encoding, message):
    path = tmp_path / name
    if isinstance(content, list):
        _zip(path, content)
    else:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert _refusal(path, encoding).startswith(message.format(path=path))


@pytest.mark.parametrize("lines, skipped", [
    # A quote that never closes swallows the rest of the file.
    (['TW100003A,"充電裝置,摘要\r\n', "TW100004A,電池蓋,摘要\r\n", "TW100005A,電池盒,摘要\r\n"],
     [(3, "第 3 行的引號沒有結束，吞掉了其後 2 行（到第 5 行）")]),
    # One that another cell's quote closes takes the lines up to that one.
    (['TW100003A,"充電裝置,摘要\r\n', "TW100004A,電池蓋,摘要\r\n", 'TW100005A,電池盒,"a, b"\r\n',
      OTHER],
     [(3, "第 3 行的引號沒有結束，吞掉了其後 2 行（到第 5 行）")]),
    # A cell over several lines that is closed is one cell, not a fault.
    (['TW100003A,充電裝置,"第一行\r\n', '第二行",示例,陳,2019-01-01,2020-01-01\r\n'], []),
    # Two exports joined into one file.
    ([HEADER, OTHER], [(3, "是重複的標題列（例如兩份匯出檔接在一起），不當作專利匯入")]),
    ([OTHER, OTHER.replace("TW100002B", "tw-100002-b")], [(4, "公告號重複（第 3 行已有）")]),
])
def test_a_row_that_cannot_be_imported_says_why(home, tmp_path, lines, skipped):
    source = tmp_path / "export.csv"
    source.write_text(HEADER + GOOD + "".join(lines), encoding="utf-8")
    report = _import(source)
    assert report.skipped == skipped


# --- shapes that used to end the import --------------------------------------------------------

def test_cr_line_ends_are_line_ends(home, tmp_path):
    source = tmp_path / "mac.csv"
    text = (HEADER + GOOD + OTHER).replace("\r\n", "\r")
    source.write_bytes(text.encode("utf-8"))
    collection, report = open_collection(source)
    assert (report.imported, report.skipped) == (2, [])
    assert collection.search("PN=TW100002B")[0].publication_date == "2021-07-08"
    collection.close()


def test_lines_and_cells_of_any_length_are_read(home, tmp_path, monkeypatch):
    from zelq_host.search import reading
    # Chunks of 7 bytes cut every line, a CR LF and most characters in two.
    monkeypatch.setattr(reading, "CHUNK_BYTES", 7)
    source = tmp_path / "long.csv"
    long_text = "長" * 150_000
    source.write_text(HEADER + GOOD + f'TW100009A,長摘要,"{long_text}",,,,\r\n' + OTHER,
                      encoding="utf-8")
    collection, report = open_collection(source)
    assert (report.imported, report.skipped) == (3, [])
    assert collection.search("PN=TW100009A")[0].abstract == long_text
    collection.close()


def test_utf16_text_of_a_spreadsheet_is_detected_and_read(home, tmp_path):
    source = tmp_path / "unicode.txt"
    text = (HEADER + GOOD + OTHER).replace(",", "\t")
    # What a spreadsheet's "Unicode text" writes: UTF-16 LE with its mark, tab-separated.
    source.write_bytes(text.encode("utf-16"))
    collection, report = open_collection(source)
    assert (report.imported, report.skipped) == (2, [])
    assert collection.search("PN=TW100001A")[0].title == "固態電池模組"
    collection.close()
    assert "encoding: utf-16" in report.log.read_text(encoding="utf-8").splitlines()
    again = _import(source, "utf-16")
    assert (again.reused, again.imported) == (True, 2)
    big_endian = tmp_path / "be.tsv"
    big_endian.write_bytes(text.encode("utf-16-be"))
    assert _import(big_endian, "utf-16-be").imported == 2


# Checked in this process for a small file and in the pool of processes for a large one.
@pytest.mark.parametrize("staged_in", ["this process", "the pool"])
def test_json_lines_that_cannot_be_records_are_skipped(home, tmp_path, monkeypatch, staged_in):
    if staged_in == "the pool":
        monkeypatch.setattr(importer, "POOL_BYTES", 0)
    source = tmp_path / "export.jsonl"
    good = {"number": "TW1A", "title": "電池"}
    source.write_text("\n".join([
        json.dumps(good),
        "[" * 100_000 + "]" * 100_000,
        '{"number": "TW2A", "title": "half \\ud800 of a pair"}',
        '{"number": "TW3A", "title": "a whole pair \\ud83d\\udd0b"}',
        '{"number": "TW4A", "title": "電池", "extra": ' + "[" * 50_000 + "]" * 50_000 + "}",
    ]) + "\n", encoding="utf-8")
    collection, report = open_collection(source)
    assert report.skipped == [(2, "JSON 的巢狀層次太深"),
                              (3, "含有不成對的代理字元（例如 \\ud800），不是有效的文字"),
                              (5, "JSON 的巢狀層次太深")]
    assert [hit.title for hit in collection.search("PN=TW3A")] == ["a whole pair 🔋"]
    collection.close()


def test_the_demo_layout_of_one_json_document_is_read(home, tmp_path):
    demo = Path(zelq_host.__file__).parent / "data" / "patents.json"
    source = tmp_path / "patents.json"
    shutil.copy(demo, source)
    collection, report = open_collection(source)
    assert (report.imported, report.skipped) == (300, [])
    assert len(collection) == 300
    collection.close()
    array = tmp_path / "array.json"
    array.write_text('[\n  {"number": "TW1A",\n   "title": "電池"},\n  {"number": "",\n'
                     '   "title": "沒有號碼"},\n  ["not", "a record"]\n]\n', encoding="utf-8")
    report = _import(array)
    assert (report.imported, report.skipped) == (1, [(4, "沒有公告號"), (6, "不是 JSON 物件")])


def test_a_file_name_in_other_bytes_is_shown_with_replacement_characters(home, tmp_path):
    folder = os.fsencode(tmp_path)
    # 電池 in Big5, as a Windows archive unpacked on a UTF-8 system names it.
    name = folder + b"/\xb9q\xa6\xc0.csv"
    with open(name, "wb") as handle:
        handle.write((HEADER + GOOD + "TW100002B,,x\r\n").encode("utf-8"))
    shown = f"{tmp_path}/\ufffdq\ufffd\ufffd.csv"
    done = subprocess.run([sys.executable, "-m", "zelq_host", "import", os.fsdecode(name)],
                          capture_output=True, env={**os.environ, "PYTHONIOENCODING": "utf-8"},
                          timeout=60)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode("utf-8").splitlines()[:2] == [
        f"匯入完成：{shown}，匯入 1 筆，略過 1 筆", "  第 3 行：沒有名稱"]
    empty = folder + b"/\xaa\xc5.csv"
    open(empty, "wb").close()
    assert _refusal(Path(os.fsdecode(empty))) == f"「{tmp_path}/\ufffd\ufffd.csv」是空的"
