"""The record of a patent as searchers use it: every field of an office's export read, kept in
the index and given back whole, both numbers searchable, and a field that cannot be read
costing that field only."""
import json
import shutil
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from zelq_host.search.fields import clean_record, type_of_number
from zelq_host.search.importer import ensure_index, open_collection

DATA = Path(__file__).parent / "data"
EXPORT = DATA / "tw_export.csv"
EXPECTED = [json.loads(line) for line in
            (DATA / "tw_export.jsonl").read_text(encoding="utf-8").splitlines()]
NOTES = [(56, "申請日「111/02/30」不是日期，此欄未匯入"),
         (87, "公開日「120501」是六位數字，無法判斷是民國還是西元的年月日，此欄未匯入")]


def run(env, *args):
    return subprocess.run([sys.executable, "-m", "zelq_host", *args], env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)


@pytest.fixture
def export(tmp_path):
    source = tmp_path / "tw_export.csv"
    shutil.copyfile(EXPORT, source)
    return source


def test_the_office_export_imports_whole_and_search_gives_every_field(subprocess_env, export):
    done = run(subprocess_env, "import", str(export))
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[:3] == [
        f"匯入完成：{export}，匯入 32 筆（其中 2 筆有欄位未能讀取），略過 0 筆",
        *(f"  第 {line} 行（已匯入）：{reason}" for line, reason in NOTES)]
    found = run(subprocess_env, "search", "--collection", str(export), "--json", "--count",
                "100", "PN=TW*")
    assert (found.returncode, found.stderr) == (0, "")
    hits = json.loads(found.stdout)["hits"]
    assert len(hits) == len(EXPECTED) == 32
    by_number = {hit["number"]: hit for hit in hits}
    for expected in EXPECTED:
        assert by_number[expected["number"]] == expected


def test_the_log_names_the_line_the_field_and_the_text_of_what_was_left_out(home, export):
    report = ensure_index(export, progress=False)
    assert (report.imported, report.skipped, report.notes) == (32, [], NOTES)
    assert report.kept_with_problems == 2
    log = report.log.read_text(encoding="utf-8").splitlines()
    assert "kept with a problem: 2" in log
    assert [line for line in log if line.startswith("line ")] == [
        f"line {line} (kept): {reason}" for line, reason in NOTES]


@pytest.mark.parametrize("command, numbers", [
    ("PN=TWI800001", ["TWI800001B"]),
    ("PN=TWI800001B", ["TWI800001B"]),
    # A granted patent by the number of its earlier publication.
    ("PN=TW202100001", ["TWI800001B"]),
    ("PN=tw-202100001-a", ["TWI800001B"]),
    ("PN=TW202100003A", ["TW202100003A"]),
    ("PN=TW2021000*", ["TWI800002B", "TWI800001B", "TW202100004A", "TW202100003A"]),
    ("PN=TWM*", ["TWM800029U", "TWM800023U", "TWM800017U", "TWM800011U", "TWM800005U"]),
    ("PN=TWD800006", ["TWD800006S"]),
])
def test_pn_finds_a_record_by_its_grant_or_its_publication_number(home, export, command,
                                                                  numbers):
    collection, _ = open_collection(export, progress=False)
    try:
        assert [hit.number for hit in collection.search(command)] == numbers
    finally:
        collection.close()


def test_english_column_names_and_a_long_description_are_read(home, tmp_path):
    description = "說明" * 75_000
    source = tmp_path / "english.csv"
    source.write_text(
        "Grant Number,Grant Date,Publication Number,Publication Date,Application Number,"
        "Filing Date,Title,Claims,Description,Assignee,Inventors,Agent,IPC,CPC,LOC,Priority,Type\n"
        "TWI900001B,2024/1/2,TW202300001A,112/03/04,112100001,111/5/6,Battery,\"1. A battery.\n"
        f"2. The battery of claim 1.\",{description},Example Energy Ltd.,Alex Example,"
        "Lee Sample,H01M 10/42,Y02E 60/10,,US 63/000001 2021-05-06,invention\n",
        encoding="utf-8")
    collection, report = open_collection(source, progress=False)
    try:
        hit, = collection.search("PN=TW202300001")
    finally:
        collection.close()
    assert (report.imported, report.skipped, report.notes) == (1, [], [])
    assert len(hit.description) == 150_000
    assert hit._asdict() == {
        "number": "TWI900001B", "title": "Battery", "abstract": "",
        "applicant": "Example Energy Ltd.", "inventors": "Alex Example", "ipc": "H01M 10/42",
        "filing_date": "2022-05-06", "publication_date": "2024-01-02",
        "pub_number": "TW202300001A", "pub_date": "2023-03-04", "grant_number": "TWI900001B",
        "grant_date": "2024-01-02", "application_number": "112100001", "patent_type": "發明",
        "claims": "1. A battery.\n2. The battery of claim 1.", "description": description,
        "agent": "Lee Sample", "cpc": "Y02E 60/10", "loc": "",
        "priorities": "US 63/000001 2021-05-06"}


@pytest.mark.parametrize("number, kind", [
    ("TWI800001B", "發明"), ("TW I800001 B", "發明"), ("I800001", "發明"),
    ("TW202312345A", "發明"), ("US11223344B2", "發明"),
    ("TWM640001U", "新型"), ("M640001", "新型"), ("CN212345678U", "新型"),
    ("TWD220001S", "設計"), ("D220001", "設計"), ("USD987654S", "設計"),
    # A German number starts with D but is no design; a bare serial tells nothing.
    ("DE102020123456A1", "發明"), ("12345678", ""), ("TW", ""),
])
def test_the_type_follows_the_form_of_the_number(number, kind):
    assert type_of_number(number) == kind


@pytest.mark.parametrize("given, kind, notes", [
    ({"patent_type": "新型專利"}, "新型", []),
    ({"patent_type": "Design"}, "設計", []),
    ({"patent_type": "新式樣"}, "設計", []),
    # The column wins over the number.
    ({"patent_type": "設計", "grant_number": "TWI800001B"}, "設計", []),
    ({"patent_type": "專利", "grant_number": "TWM640001U"}, "新型",
     ["專利類型「專利」不是發明、新型或設計，改依號碼判斷"]),
    ({"grant_number": "TWM640001U", "pub_number": "TW202312345A"}, "新型", []),
])
def test_the_type_is_read_from_its_column_first(given, kind, notes):
    cleaned = clean_record({"number": "X1", "title": "t", **given})
    assert (cleaned.record["patent_type"], cleaned.notes) == (kind, notes)


@pytest.mark.parametrize("written, claims, notes", [
    ("US 17/123,456 2022-01-05", [{"country": "US", "number": "17/123,456", "date": "2022-01-05"}],
     []),
    ("美國 17/123456 2022/1/5", [{"country": "US", "number": "17/123456", "date": "2022-01-05"}],
     []),
    ("US17/123456 2022/01/05 00:00:00",
     [{"country": "US", "number": "17/123456", "date": "2022-01-05"}], []),
    ("日本 特願2021-123456 民國110年12月24日; ep 21123456.7 2021-12-01\n韓國 10-2021-0001",
     [{"country": "JP", "number": "特願2021-123456", "date": "2021-12-24"},
      {"country": "EP", "number": "21123456.7", "date": "2021-12-01"},
      {"country": "KR", "number": "10-2021-0001", "date": ""}], []),
    ("US 17/123456 2022/02/30", [{"country": "US", "number": "17/123456", "date": ""}],
     ["優先權「US 17/123456 2022/02/30」的日期「2022/02/30」不是日期，此項日期未匯入"]),
    ("美國", [], ["優先權「美國」沒有案號，此項未匯入"]),
])
def test_priority_claims_are_read_as_country_number_and_date(written, claims, notes):
    cleaned = clean_record({"number": "X1", "title": "t", "priorities": written})
    assert (cleaned.record["priorities"], cleaned.notes) == (claims, notes)


def test_json_lines_give_priorities_as_objects_and_lists_as_lists(home, tmp_path):
    source = tmp_path / "mine.jsonl"
    source.write_text(json.dumps({
        "grant_number": "TWM640001U", "grant_date": "112/3/1", "title": "充電器",
        "agent": ["吳範本", "周示例"], "loc": "13-03",
        "priorities": [{"country": "日本", "number": "2022-000001", "date": "2022/3/1"},
                       {"country": "US", "number": "17/1", "date": "not a day"}]},
        ensure_ascii=False) + "\n", encoding="utf-8")
    collection, report = open_collection(source, progress=False)
    try:
        hit, = collection.search("PN=TWM640001")
    finally:
        collection.close()
    assert report.notes == [(1, "優先權的日期「not a day」不是日期，此欄未匯入")]
    assert (hit.publication_date, hit.patent_type, hit.agent, hit.loc, hit.priorities) == (
        "2023-03-01", "新型", "吳範本; 周示例", "13-03", "JP 2022-000001 2022-03-01; US 17/1")


def test_an_index_of_an_older_layout_is_imported_again(home, export):
    first = ensure_index(export, progress=False)
    db = sqlite3.connect(first.index)
    db.execute("UPDATE about SET value = 2 WHERE key = 'schema'")
    db.commit()
    db.close()
    again = ensure_index(export, progress=False)
    assert (again.reused, again.imported) == (False, 32)
    assert ensure_index(export, progress=False).reused


@pytest.mark.parametrize("given, number, shown", [
    ({"grant_number": "TWI1B", "grant_date": "2023-02-01", "pub_number": "TW2022A",
      "pub_date": "2022-01-01"}, "TWI1B", "2023-02-01"),
    ({"pub_number": "TW2022A", "pub_date": "2022-01-01"}, "TW2022A", "2022-01-01"),
    # A grant without its date shows none rather than the date of the other number.
    ({"grant_number": "TWI1B", "pub_number": "TW2022A", "pub_date": "2022-01-01"}, "TWI1B", ""),
    # A number given as neither kind is kept as the shown one, with the date given for it.
    ({"number": "TWI1B", "publication_date": "2023-02-01", "pub_number": "TW2022A",
      "pub_date": "2022-01-01"}, "TWI1B", "2023-02-01"),
    ({"number": "ZZ1A", "publication_date": "2020-01-01"}, "ZZ1A", "2020-01-01"),
])
def test_the_shown_number_is_the_grant_number_else_the_publication_number(given, number, shown):
    record = clean_record({"title": "t", **given}).record
    assert (record["number"], record["publication_date"]) == (number, shown)
