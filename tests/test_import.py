"""Import of a user's own collection: the formats and encodings of real exports, rows that cannot
be used, the summary and the log, the reuse of an index and its rebuilding."""
import errno
import json
import multiprocessing
import os
import sqlite3

import pytest

from zelq_host.search import collection as store
from zelq_host.search import importer
from zelq_host.search.importer import CollectionError, ensure_index, open_collection


def _csv_rows(header, rows, delimiter):
    def cell(value):
        return f'"{value}"' if any(c in value for c in f'{delimiter}"\n') else value
    return "".join(delimiter.join(cell(v) for v in row) + "\r\n" for row in [header, *rows])


# Line 1 is the header.  Lines 2, 4 and 7 are good (line 4's abstract spans two lines), the
# others each fail in one way; the last one repeats the number of line 2.  Line 7 (TW100004A)
# is kept without its filing date, which is no date.
ROWS = [
    ["TW100001A", "固態電池模組", "一種電池模組", "示例科技股份有限公司", "陳測試; 林示範",
     "H01M 10/42; H01M 50/20", "2019-01-02", "2020/03/04"],
    ["", "沒有號碼的電池", "", "", "", "", "", ""],
    ["TW100002B", "Battery pack", "A pack,\nwith cells", "Example Energy Ltd.", "Alex Example",
     "H01M 50/20", "20180101", "2021.07.01"],
    ["TW100003A", "", "沒有名稱", "", "", "", "", ""],
    ["TW100004A", "顯示面板", "", "", "", "", "2019-02-30", ""],
    ["TW100005A", "充電裝置", "太陽能充電", "範例能源股份有限公司", "", "H02J 7/00", "",
     "2022-12-31"],
    ["tw-100001-a", "重複的號碼", "", "", "", "", "", ""],
]
SKIPPED = [(3, "沒有公告號"), (6, "沒有名稱"), (9, "公告號重複（第 2 行已有）")]
NOTES = [(7, "申請日「2019-02-30」不是日期，此欄未匯入")]
HEADERS = {
    "chinese": ["公告號", "名稱", "摘要", "申請人", "發明人", "IPC", "申請日", "公告日"],
    "english": ["Publication Number", "ＴＩＴＬＥ", "abstract", "Assignee", "INVENTOR", "ipc",
                "Filing Date", "publication_date"],
    "other names": ["公開號", "專利名稱", "摘要", "專利權人", "發明人", "國際分類", "申請日",
                    "公開日"],
}


def _jsonl(rows):
    lines = []
    for row in rows:
        number, title, abstract, applicant, inventors, ipc, filed, published = row
        lines.append(json.dumps({
            "number": number, "title": title, "abstract": abstract, "applicant": applicant,
            "inventors": [n.strip() for n in inventors.split(";") if n.strip()],
            "ipc": [c.strip() for c in ipc.split(";") if c.strip()],
            "filing_date": filed, "publication_date": published}, ensure_ascii=False))
    # Lines 2 and 4 as in the tables; a JSON record takes one line, so the numbering of the
    # later ones moves up by one.
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("name, header, delimiter, encoding", [
    ("export.csv", "chinese", ",", "utf-8-sig"),
    ("export.csv", "english", ",", "utf-8"),
    ("export.tsv", "other names", "\t", "cp950"),
    ("export.txt", "chinese", "\t", "big5"),
])
def test_tables_of_each_encoding_are_imported_with_their_bad_rows(home, tmp_path, name, header,
                                                                  delimiter, encoding):
    source = tmp_path / name
    source.write_bytes(_csv_rows(HEADERS[header], ROWS, delimiter).encode(encoding))
    collection, report = open_collection(source, progress=False)
    assert (report.imported, report.skipped, report.notes) == (4, SKIPPED, NOTES)
    assert {hit.number for hit in collection.search("電池 OR battery")} == {"TW100001A",
                                                                           "TW100002B"}
    assert [hit.number for hit in collection.search("PD>=2021")] == ["TW100005A", "TW100002B"]
    assert [hit.number for hit in collection.search("IN=林示範 IPC=H01M50")] == ["TW100001A"]
    pack = collection.search("PN=TW100002")[0]
    assert (pack.abstract, pack.filing_date, pack.publication_date) == (
        "A pack, with cells", "2018-01-01", "2021-07-01")
    assert collection.search("PN=TW100004A")[0].filing_date == ""
    assert len(collection) == 4
    collection.close()


# A small file is staged in this process; a large one in a pool of processes. Both must give
# the same records and the same skipped lines.
@pytest.mark.parametrize("staged_in", ["this process", "the pool"])
def test_json_lines_are_imported_with_their_bad_lines(home, tmp_path, monkeypatch, staged_in):
    if staged_in == "the pool":
        monkeypatch.setattr(importer, "POOL_BYTES", 0)
    source = tmp_path / "export.jsonl"
    source.write_text(_jsonl(ROWS) + "{not json\n[1, 2]\n\n"
                      + json.dumps({"number": "X1", "title": 5}) + "\n", encoding="utf-8")
    collection, report = open_collection(source, progress=False)
    assert report.imported == 4
    assert report.skipped == [(2, "沒有公告號"), (4, "沒有名稱"), (7, "公告號重複（第 1 行已有）"),
                              (8, "不是有效的 JSON"), (9, "不是 JSON 物件"), (11, "名稱不是文字")]
    assert report.notes == [(5, "申請日「2019-02-30」不是日期，此欄未匯入")]
    assert [hit.number for hit in collection.search("IN=alex")] == ["TW100002B"]
    collection.close()


def test_summary_shows_the_first_problems_and_the_log_lists_them_all(home, tmp_path):
    source = tmp_path / "many.csv"
    rows = [["", f"沒有號碼{i}", "", "", "", "", "", ""] for i in range(8)] + ROWS[:1]
    source.write_text(_csv_rows(HEADERS["chinese"], rows, ","), encoding="utf-8")
    report = ensure_index(source, progress=False)
    summary = report.summary().splitlines()
    assert summary[0] == f"匯入完成：{source}，匯入 1 筆，略過 8 筆"
    assert summary[1:6] == [f"  第 {line} 行：沒有公告號" for line in range(2, 7)]
    assert summary[6] == "  …其餘 3 筆見匯入記錄"
    assert summary[7] == f"匯入記錄：{report.log}"
    log = report.log.read_text(encoding="utf-8").splitlines()
    folder = home / "korvath" / "ZELQ專利檢索軟體" / "專利索引"
    assert report.log.parent == report.index.parent == folder
    assert f"source: {source}" in log
    assert [line for line in log if line.startswith("line ")] == [
        f"line {line}: 沒有公告號" for line in range(2, 10)]


def _only_index_files(folder):
    return sorted(path.suffix for path in folder.iterdir())


def test_an_unchanged_file_reuses_its_index_and_a_changed_one_is_imported_again(home, tmp_path):
    source = tmp_path / "export.csv"
    source.write_text(_csv_rows(HEADERS["chinese"], ROWS[:1], ","), encoding="utf-8")
    first = ensure_index(source, progress=False)
    built = first.index.stat().st_mtime_ns
    again = ensure_index(source, progress=False)
    assert (again.reused, again.imported, again.index.stat().st_mtime_ns) == (True, 1, built)
    # Touched, same content: the content hash keeps the index.
    os.utime(source, ns=(built + 5_000_000_000, built + 5_000_000_000))
    assert ensure_index(source, progress=False).reused
    source.write_text(_csv_rows(HEADERS["chinese"], ROWS[:3], ","), encoding="utf-8")
    changed = ensure_index(source, progress=False)
    assert (changed.reused, changed.imported) == (False, 2)
    collection, _ = open_collection(source, progress=False)
    assert {hit.number for hit in collection.search("PN=TW*")} == {"TW100001A", "TW100002B"}
    collection.close()
    assert _only_index_files(first.index.parent) == [".log", ".sha256", ".sqlite3", ".tantivy"]
    # The same name in another folder is another collection with an index of its own.
    elsewhere = tmp_path / "other" / "export.csv"
    elsewhere.parent.mkdir()
    elsewhere.write_text(_csv_rows(HEADERS["chinese"], ROWS[5:6], ","), encoding="utf-8")
    assert ensure_index(elsewhere, progress=False).index != first.index


@pytest.mark.parametrize("content, message", [
    (b"", "是空的"),
    (b"\r\n  \r\n", "是空的"),
    ("名稱,摘要\n電池,一種電池\n".encode(), "缺少必要的欄位：公告號（公告號、公開號、證書號、"
                                         "publication number、number）"),
    ("公告號;摘要\nA1;x\n".encode(), "名稱（名稱、專利名稱、title）"),
    ("公告號,名稱\n".encode(), "沒有可匯入的專利資料（略過 0 筆）"),
    # Nothing came in, and no log is written: the message tells why.
    ("公告號,名稱\n,沒有號碼\n".encode(), "沒有可匯入的專利資料（略過 1 筆）：第 2 行：沒有公告號"),
    (b"\x80\xff" * 20, "無法判斷"),
])
def test_a_file_that_cannot_be_imported_names_itself_and_leaves_no_index(home, tmp_path, content,
                                                                          message):
    source = tmp_path / "bad.csv"
    source.write_bytes(content)
    with pytest.raises(CollectionError) as caught:
        ensure_index(source, progress=False)
    assert str(source) in str(caught.value)
    assert message in str(caught.value)
    folder = importer.index_folder()
    assert not folder.exists() or list(folder.iterdir()) == []


def test_a_failed_import_keeps_the_previous_index_of_the_file(home, tmp_path):
    source = tmp_path / "export.csv"
    source.write_text(_csv_rows(HEADERS["chinese"], ROWS[:1], ","), encoding="utf-8")
    good = ensure_index(source, progress=False)
    source.write_text("名稱\n沒有號碼\n", encoding="utf-8")
    with pytest.raises(CollectionError):
        ensure_index(source, progress=False)
    assert _only_index_files(good.index.parent) == [".log", ".sha256", ".sqlite3", ".tantivy"]


# The full-text index is filled beside the staging, in a process of its own, for a file that goes
# through the pool, and after the records for one staged in this process: a failure on either side
# ends the import, with no process of it left and the previous index whole.
@pytest.mark.parametrize("failing, pooled", [
    ("full-text index", False), ("records", False), ("records", True)])
def test_a_failure_on_either_side_of_the_index_ends_the_import(home, tmp_path, monkeypatch,
                                                                failing, pooled):
    source = tmp_path / "export.csv"
    source.write_text(_csv_rows(HEADERS["chinese"], ROWS[:1], ","), encoding="utf-8")
    good = ensure_index(source, progress=False)
    source.write_text(_csv_rows(HEADERS["chinese"], ROWS, ","), encoding="utf-8")

    def full_disk(*_):
        raise OSError(errno.ENOSPC, "No space left on device")

    def full_database(db):
        raise sqlite3.OperationalError("database or disk is full")

    if pooled:
        monkeypatch.setattr(importer, "POOL_BYTES", 0)
    if failing == "full-text index":
        monkeypatch.setattr(store, "build_index", full_disk)
    else:
        monkeypatch.setattr(store, "finish", full_database)
    with pytest.raises(CollectionError) as caught:
        ensure_index(source, progress=False)
    assert str(source) in str(caught.value)
    assert multiprocessing.active_children() == []
    assert _only_index_files(good.index.parent) == [".log", ".sha256", ".sqlite3", ".tantivy"]
    monkeypatch.undo()
    assert ensure_index(source, progress=False).imported == 4


def test_a_chosen_encoding_is_used_and_lines_it_cannot_read_are_skipped(home, tmp_path):
    source = tmp_path / "export.csv"
    text = _csv_rows(HEADERS["chinese"], ROWS[:1], ",")
    source.write_bytes(text.encode("utf-8") + "TW200001A,顯示面板\r\n".encode("cp950"))
    # Neither encoding reads the whole start of the file: the one that reads the header and
    # most lines is taken, and the lines it cannot read are skipped.
    report = ensure_index(source, progress=False)
    assert (report.imported, report.skipped) == (1, [(3, "無法以 utf-8 解碼")])
    assert ensure_index(source, "utf-8", progress=False).reused
    assert ensure_index(source, "UTF8", progress=False).reused
    source.write_bytes("公告號,名稱\r\nTW200001A,顯示面板\r\n".encode("cp950"))
    again = ensure_index(source, "big5", progress=False)
    assert (again.reused, again.imported, again.skipped) == (False, 1, [])


@pytest.mark.parametrize("name", ["absent.csv", "."])
def test_a_path_that_is_no_file_is_named(home, tmp_path, name):
    with pytest.raises(CollectionError) as caught:
        ensure_index(tmp_path / name, progress=False)
    assert str(tmp_path / name) in str(caught.value)
