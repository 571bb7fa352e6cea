"""The office's export in every form a searcher gets it: UTF-8 CSV, Big5 with user-defined
characters, TSV in UTF-8 and as a spreadsheet's "Unicode text", and an Excel workbook with date
cells.  Each is imported and searched through the real command line and must give the records
of tw_export.jsonl field by field; a job of the window's worker over it lists every field of
every record in its CSV list."""
import codecs
import csv
import datetime
import io
import json
import re
import subprocess
import sys
from pathlib import Path

import openpyxl
import pytest
from protocol_harness import SAVED, request, result_lists, send_close, take_until_markers

from zelq_host.host import run_host

DATA = Path(__file__).parent / "data"
sys.path.insert(0, str(DATA))
import make_tw_export  # noqa: E402  (the generator of the fixture, beside it)

EXPECTED = [json.loads(line) for line in
            (DATA / "tw_export.jsonl").read_text(encoding="utf-8").splitlines()]
# Two rows after the export's own: the first patent again, its number written another way, and
# a row without a title.  Both are skipped; the export itself comes in whole.
EXTRA_ROWS = [{"公告號": "tw-I800001-b", "專利名稱": "重複的專利"},
              {"公告號": "TWI899999B", "摘要": "沒有名稱的一列"}]
NOT_A_DATE = "申請日「111/02/30」不是日期，此欄未匯入"
SIX_DIGITS = "公開日「120501」是六位數字，無法判斷是民國還是西元的年月日，此欄未匯入"

# Big5 user-defined codes in two names, and the private-use characters Windows reads them as.
EUDC = {"\ue000": b"\xfa\x40", "\ue311": b"\x8e\x40"}
EUDC_NAMES = {2: ("發明人", "李甲乙", "李\ue000乙"), 9: ("專利權人", "範例能源股份有限公司",
                                                       "範\ue311能源股份有限公司")}


def _rows(eudc=False):
    rows, _ = make_tw_export.export()
    if eudc:
        for place, (column, name, drawn) in EUDC_NAMES.items():
            assert name in rows[place][column]
            rows[place][column] = rows[place][column].replace(name, drawn)
    return rows + [dict.fromkeys(make_tw_export.HEADER, "") | extra for extra in EXTRA_ROWS]


def _expected(eudc=False):
    records = json.loads(json.dumps(EXPECTED))
    if eudc:
        for place, (column, name, drawn) in EUDC_NAMES.items():
            if column == "發明人":
                records[place]["inventors"] = [drawn if each == name else each
                                               for each in records[place]["inventors"]]
            else:
                assert records[place]["applicant"] == name
                records[place]["applicant"] = drawn
    return records


def _table(rows, delimiter):
    out = io.StringIO(newline="")
    writer = csv.DictWriter(out, make_tw_export.HEADER, delimiter=delimiter,
                            lineterminator="\r\n")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def _big5(text):
    """The text in cp950, with each private-use character of EUDC as its user-defined code."""
    pieces = re.split(f"([{''.join(EUDC)}])", text)
    return b"".join(EUDC[piece] if piece in EUDC else piece.encode("cp950") for piece in pieces)


def _workbook(path, rows):
    """The export as a spreadsheet holds it: publication dates as Excel dates, a date
    without separators typed in as a number, application numbers as numbers, the 民國 dates
    as text."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "檢索結果"
    sheet.append(make_tw_export.HEADER)
    for place, row in enumerate(rows):
        cells = dict(row)
        expected = EXPECTED[place] if place < len(EXPECTED) else None
        if expected and expected["pub_date"]:
            day = datetime.datetime.fromisoformat(expected["pub_date"])
            cells["公開日"] = day if place % 2 else day.date()
        elif cells["公開日"].isdigit():
            cells["公開日"] = int(cells["公開日"])
        if cells["申請號"]:
            cells["申請號"] = int(cells["申請號"])
        sheet.append([cells[column] or None for column in make_tw_export.HEADER])
    book.save(path)
    # The cells really are Excel's dates and numbers.
    kinds = {type(cell.value) for cell in openpyxl.load_workbook(path)["檢索結果"]["D"][1:33]
             if cell.value is not None}
    assert kinds == {datetime.datetime, int}


def _write(path, form):
    if form == "xlsx":
        _workbook(path, _rows())
    elif form == "big5":
        path.write_bytes(_big5(_table(_rows(eudc=True), ",")))
    else:
        text = _table(_rows(), "," if path.suffix == ".csv" else "\t")
        path.write_bytes({"utf-8": text.encode(), "utf-8 with BOM": text.encode("utf-8-sig"),
                          "utf-16": codecs.BOM_UTF16_LE + text.encode("utf-16-le")}[form])


def _run(env, *args):
    return subprocess.run([sys.executable, "-m", "zelq_host", *args], env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)


# The lines of the two rows with a date that is no date, and of the two extra rows; in a text
# file claims and descriptions go on over several lines, in a workbook a row is a line.
TEXT_LINES = (56, 87, 137, 138)
FORMS = [
    ("export.csv", "utf-8", [], TEXT_LINES, "utf-8"),
    ("export.csv", "utf-8 with BOM", [], TEXT_LINES, "utf-8-sig"),
    ("export.csv", "big5", [], TEXT_LINES, "cp950"),
    ("export.csv", "big5", ["--encoding", "big5"], TEXT_LINES, "big5"),
    ("export.tsv", "utf-8", [], TEXT_LINES, "utf-8"),
    # A spreadsheet's "Unicode text": UTF-16 LE with its mark, tab-separated.
    ("export.txt", "utf-16", [], TEXT_LINES, "utf-16"),
    ("export.xlsx", "xlsx", [], (15, 22, 34, 35), "workbook"),
]


@pytest.mark.parametrize("name, form, options, lines, encoding", FORMS,
                         ids=[f"{name}-{form}{'-chosen' if options else ''}"
                              for name, form, options, _, _ in FORMS])
def test_the_export_imports_whole_in_every_format(subprocess_env, tmp_path, name, form,
                                                  options, lines, encoding):
    source = tmp_path / name
    _write(source, form)
    done = _run(subprocess_env, "import", str(source), *options)
    assert (done.returncode, done.stderr) == (0, "")
    filing, publication, again, untitled = lines
    log = subprocess_env["HOME"] + "/korvath/ZELQ專利檢索軟體/專利索引/"
    summary = done.stdout.splitlines()
    assert summary[:5] == [
        f"匯入完成：{source}，匯入 32 筆（其中 2 筆有欄位未能讀取），略過 2 筆",
        f"  第 {again} 行：公告號重複（第 2 行已有）",
        f"  第 {untitled} 行：沒有名稱",
        f"  第 {filing} 行（已匯入）：{NOT_A_DATE}",
        f"  第 {publication} 行（已匯入）：{SIX_DIGITS}"]
    assert summary[5].startswith(f"匯入記錄：{log}") and len(summary) == 6
    written = Path(summary[5].removeprefix("匯入記錄：")).read_text(encoding="utf-8")
    assert f"encoding: {encoding}" in written.splitlines()
    if form == "big5":
        # The lines of the two names drawn into the user-defined area.
        assert re.findall(r"line (\d+) \(imported\): 含有 Big5 造字", written) == ["15", "46"]

    found = _run(subprocess_env, "search", "--collection", str(source), *options, "--json",
                 "--count", "100", "PN=TW*")
    assert (found.returncode, found.stderr) == (0, "")
    answer = json.loads(found.stdout)
    assert answer["found"] == 32
    by_number = {hit["number"]: hit for hit in answer["hits"]}
    for expected in _expected(eudc=form == "big5"):
        hit = by_number[expected["number"]]
        for key, value in expected.items():
            assert (expected["number"], key, hit[key]) == (expected["number"], key, value)
        assert hit.keys() == expected.keys()


# The job's list: each column by its label, and the record key it holds.
LIST_COLUMNS = {"序號": None, "公告號": "number", "名稱": "title", "申請人": "applicant",
                "發明人": "inventors", "IPC": "ipc", "申請日": "filing_date",
                "公告日": "publication_date", "摘要": "abstract", "公開號": "pub_number",
                "公開日": "pub_date", "證書號": "grant_number", "證書公告日": "grant_date",
                "申請號": "application_number", "專利類型": "patent_type", "申請專利範圍": "claims",
                "說明書": "description", "代理人": "agent", "CPC": "cpc", "LOC": "loc",
                "優先權": "priorities"}


def _cell(value):
    """A record's value as a cell of the list: names and codes joined by "; ", each priority
    claim as "US 17/123,456 2022-01-05"."""
    if isinstance(value, list):
        return "; ".join(_cell(" ".join(part for part in item.values() if part))
                         if isinstance(item, dict) else item for item in value)
    return value


def test_a_job_over_the_imported_export_lists_every_field_in_its_csv(home, tmp_path):
    source = tmp_path / "tw_export.csv"
    _write(source, "big5")
    seen = {}

    def window(queues, events):
        queues["起始數據"].put(request("PN=TW*", bound=100))
        seen["items"] = take_until_markers(queues, 1)
        send_close(queues, events)

    assert run_host(window, "thread", join_seconds=8.0, collection=str(source)) == 0
    assert seen["items"][-2:] == [SAVED, "$$$檢索報告完成$$$"]
    # The import's summary, the job's summary line, then the 32 hits in items of up to 20.
    summary, found, *hits = seen["items"][:-2]
    assert summary.startswith(f"匯入完成：{source}，匯入 32 筆")
    assert found.startswith("資料庫：tw_export.csv（32 筆）　符合 32 筆，全部列出")
    assert [len(item.splitlines()) for item in hits] == [20, 12]
    path, = result_lists(home)
    with open(path, encoding="utf-8-sig", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert list(rows[0]) == list(LIST_COLUMNS)
    assert [row["序號"] for row in rows] == [str(rank) for rank in range(1, 33)]
    by_number = {row["公告號"]: row for row in rows}
    for expected in _expected(eudc=True):
        row = by_number[expected["number"]]
        for label, key in LIST_COLUMNS.items():
            if key is not None:
                assert (expected["number"], label, row[label]) == (
                    expected["number"], label, _cell(expected[key]))
    # A long claim keeps its lines, a priority its three parts.
    first = by_number["TWI800001B"]
    assert first["申請專利範圍"].splitlines()[1] == "一殼體；以及"
    assert first["優先權"] == "US 17/123,456 2019-06-20; JP 2019-000000 2019-06-20"
    assert path.read_bytes()[:3] == codecs.BOM_UTF8


def test_the_other_names_of_the_columns_are_known(subprocess_env, tmp_path):
    # The names other exports give the columns: a certificate number, 創作人 for a utility
    # model's inventors, the dates written out, the codes by their Chinese names.
    source = tmp_path / "other_names.csv"
    source.write_text(
        "證書號,公告日期,公開編號,公開日期,申請案號,申請日期,名稱,摘要,請求項,說明書,申請人,創作人,"
        "代理人,國際專利分類,CPC,國際工業設計分類,優先權,專利種類\r\n"
        "M640001,112/3/1,,,111212345,111-10-5,折疊式充電座,一種充電座。,1. 一種充電座。,,"
        "示例科技股份有限公司,陳測試|林示範,吳範本,H02J 7/00,H02J 7/0042,,"
        "日本 2022-000001 2022/3/1,新型\r\n", encoding="utf-8")
    found = _run(subprocess_env, "search", "--collection", str(source), "--json", "PN=M640001")
    # The first search imports the file and says so on standard error.
    assert (found.returncode, found.stderr) == (0, f"匯入完成：{source}，匯入 1 筆，略過 0 筆\n")
    assert json.loads(found.stdout)["hits"] == [{
        "number": "M640001", "title": "折疊式充電座", "abstract": "一種充電座。",
        "applicant": "示例科技股份有限公司", "inventors": ["陳測試", "林示範"], "ipc": ["H02J 7/00"],
        "filing_date": "2022-10-05", "publication_date": "2023-03-01", "pub_number": "",
        "pub_date": "", "grant_number": "M640001", "grant_date": "2023-03-01",
        "application_number": "111212345", "patent_type": "新型", "claims": "1. 一種充電座。",
        "description": "", "agent": ["吳範本"], "cpc": ["H02J 7/0042"], "loc": [],
        "priorities": [{"country": "JP", "number": "2022-000001", "date": "2022-03-01"}]}]
