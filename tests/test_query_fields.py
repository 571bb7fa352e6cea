"""Every field of the command language, 民國 dates, numbers as they are written, wildcards and
"-word", checked by the literal hits in a small collection made for them; and the forms of other
search systems, refused with the form to use instead.

The three records differ in each field, so every case below tells the fields apart: a term in the
claims of one is in the description of another, a word of one title is in another's abstract.
"""
import sqlite3
from contextlib import closing

import pytest

from zelq_host.search import sql
from zelq_host.search.collection import Collection
from zelq_host.search.importer import open_collection
from zelq_host.search.syntax import QueryError, parse

RECORDS = [
    {"number": "TW I812345 B", "title": "固態電池模組", "abstract": "一種電池模組。",
     "claims": "1. 一種散熱裝置，包含鰭片。",
     "description": "【技術領域】本發明關於 wireless charging 與 colour filter。",
     "applicant": "示例科技股份有限公司", "inventors": ["陳測試"], "agent": ["何代理"],
     "ipc": ["H01M 10/0562"], "cpc": ["Y02E 60/10"], "loc": [],
     "application_number": "TW 111100001", "filing_date": "2022-01-05",
     "publication_date": "2023-08-11", "patent_type": "發明",
     "priorities": [{"country": "US", "number": "17/123,456", "date": "2021-01-05"}]},
    {"number": "TW M640001 U", "title": "Wireless charger", "abstract": "A color display for women.",
     "claims": "1. A charger comprising a coil.", "description": "The woman uses supercharging.",
     "applicant": "Example Energy Ltd.", "inventors": ["Alex Example"], "agent": ["Lee Agent"],
     "ipc": ["H02J 7/00"], "cpc": ["H02J 50/10"], "loc": [],
     "application_number": "TW 111200002", "filing_date": "2021-12-31",
     "publication_date": "2021-01-01", "patent_type": "新型",
     "priorities": [{"country": "JP", "number": "2020-123456", "date": ""}]},
    {"number": "ZZ900123A", "title": "顯示面板", "abstract": "面板 of the colonel.", "claims": "",
     "description": "散熱的面板。", "applicant": "虛構電子股份有限公司", "inventors": ["王樣本"],
     "agent": [], "ipc": ["G09F 9/30"], "cpc": [], "loc": ["14-02"],
     "application_number": "ZZ1111300003", "filing_date": "2010-06-30",
     "publication_date": "2011-03-01", "patent_type": "設計", "priorities": []},
]
A, B, C = "TW I812345 B", "TW M640001 U", "ZZ900123A"


@pytest.fixture(scope="module")
def collection():
    return Collection.of_records(RECORDS)


# Each command and the records it finds.
FIELD_CASES = [
    # A bare term still searches the title and the abstract only.
    ("散熱", set()),
    ("wireless", {B}),
    ("CL=散熱", {A}),
    ("CL=coil", {B}),
    ("DE=散熱", {C}),
    ("DE=wireless", {A}),
    ("TX=散熱", {A, C}),
    ("TX=wireless", {A, B}),
    ("TX=(coil OR 鰭片)", {A, B}),
    ("TX=面板", {C}),
    ("AG=何代理", {A}),
    ("AG=lee", {B}),
    ("AG=example", set()),
    ("CPC=Y02E", {A}),
    ("CPC=h02j50", {B}),
    ('CPC="H02J 50/10"', {B}),
    ("CPC=G09F", set()),
    ("IPC=H02J", {B}),
    ("LOC=14", {C}),
    ("LOC=14-02", {C}),
    ("TY=發明", {A}),
    ("TY=新型", {B}),
    ("TY=design", {C}),
    ("NOT TY=發明", {B, C}),
    ("電池 TY=發明", {A}),
    # Application and priority numbers, with and without the country code.
    ("AN=111100001", {A}),
    ("AN=TW111100001", {A}),
    ('AN="TW 111100001"', {A}),
    ("AN=TW 111100001", {A}),
    ("AN=11110*", {A}),
    ("AN=1111*", {A, C}),
    ("AN=111*", {A, B, C}),
    ("AN=JP111100001", set()),
    ("PR=17123456", {A}),
    ("PR=US17/123,456", {A}),
    ('PR="US 17/123,456"', {A}),
    ("PR=2020-123456", {B}),
    ("PR=JP2020123456", {B}),
    ("PR=US2020123456", set()),
    ("PR=2020*", {B}),
    # Publication numbers: country code and kind code may be left out, or written apart.
    ("PN=I812345", {A}),
    ("PN=I812345B", {A}),
    ("PN=TWI812345", {A}),
    ("PN=TW I812345 B", {A}),
    ("PN=TW I812345", {A}),
    ("PN=TW I812345 B 電池", {A}),
    ("PN=TW I812345 B AND 面板", set()),
    ("PN=TWI812345U", set()),
    ("PN=812345", set()),
    ("PN=M640001", {B}),
    ("PN=I8*", {A}),
    ("PN=900123", {C}),
    ("PN=900123A", {C}),
    ("PN=ZZ900123", {C}),
    ("PN=TW900123", set()),
    # 民國 dates beside Western ones, for the publication and the application date.
    ("PD=112", {A}),
    ("PD=112/08", {A}),
    ("PD=112/08/11", {A}),
    ("PD=112-8-11", {A}),
    ("PD=1120811", {A}),
    ("PD=民國112年8月11日", {A}),
    ("PD=112年", {A}),
    ("PD=112/08/12", set()),
    ("PD>=1100101", {A, B}),
    ("PD>1100101", {A}),
    ("PD<1100101", {C}),
    ("PD=100:110", {B, C}),
    ("PD=2021", {B}),
    ("AD=111", {A}),
    ("AD=110/12", {B}),
    ("AD<2011", {C}),
    ("AD>=2021-12-31", {A, B}),
    ("AD=99:2010", {C}),
    ("AD=20211231:1110105", {A, B}),
    # Wildcards inside or at either end of one word.
    ("wom?n", {B}),
    ("DE=wom?n", {B}),
    ("wo?en", {B}),
    ("wom?", set()),
    ("colo*r", {B}),
    ("TX=colo*r", {A, B}),
    ("colo*", {B, C}),
    ("c*r", {B}),
    ("*charging", set()),
    ("DE=*charging", {A, B}),
    ("TX=*charg*", {A, B}),
    ("char*r", {B}),
    ("?ireless", {B}),
    ('"wom?n"', set()),
    # "-" before a word: NOT that word.
    ("電池 -模組", set()),
    ("電池 -散熱", {A}),
    ("TX=散熱 -面板", {A}),
    ("wireless -PA=example", set()),
    ("TX=wireless -TI=wireless", {A}),
    # Quoted, the words of other systems' operators are words.
    ('"with"', set()),
    ('"for"', {B}),
]


@pytest.mark.parametrize("command, expected", FIELD_CASES)
def test_each_field_and_form_finds(collection, command, expected):
    assert {hit.number for hit in collection.search(command)} == expected
    found = collection.find(command, 1)
    assert found.total == len(expected)


@pytest.mark.parametrize("command, position, reason", [
    ("電池 W/5 模組", 3, "不支援 W/5，請用 ADJ/5 或 NEAR/5"),
    ("電池 w/12 模組", 3, "ADJ/12 或 NEAR/12"),
    ("電池 PRE/3 模組", 3, "不支援 PRE/3，請用 ADJ/3"),
    ("電池 SAME 模組", 3, "不支援 SAME，請用 NEAR/10 或 AND"),
    ("battery with coil", 8, '"with"'),
    ("+電池 +模組", 0, "請直接寫「電池」"),
    ("電池 + 模組", 3, "請用 AND"),
    ("電池 -with", 4, "WITH".lower()),
    ("電?", 0, "中文"),
    ("*電池", 0, "中文"),
    ("電*池", 0, "中文"),
    ("TI=電池*", 3, "不必加「*」"),
    ("usb充電*", 0, "不必加「*」"),
    ("?", 0, "英文字或數字旁"),
    ("**", 0, "*"),
    ("wom?n-x", 0, "一個英文字"),
    ("PN=I81?345", 3, "PN= 只能在最後用「*」"),
    ("IPC=H0*M", 4, "IPC="),
    ("AN=-", 3, "AN= 後面要接申請號"),
    ("PR=//", 3, "PR= 後面要接優先權號"),
    ('CPC="**"', 4, "CPC= 後面要接分類號"),
    ("TY=其他", 3, "發明、新型或設計"),
    ("CL>=電池", 2, "只有 PD 與 AD"),
    ("AD=(2020)", 3, "AD 後面要接日期"),
    ("AD=0", 3, "不是有效的日期"),
    ("PD=112/13", 3, "不是有效的日期"),
    ("PD=1121301", 3, "不是日期"),
    ("PD=11208", 3, "民國年可寫成"),
    ("PD=112:111", 3, "起日晚於迄日"),
])
def test_refused_forms_say_what_to_write(command, position, reason):
    with pytest.raises(QueryError) as caught:
        parse(command)
    assert (caught.value.position, reason in caught.value.reason) == (position, True), \
        caught.value.reason


@pytest.mark.parametrize("command", ["TI=with", "PA=same", "IN=+陳", 'TX="W/5"', "x+y"])
def test_the_operators_of_other_systems_are_words_as_field_values_or_inside_words(command):
    parse(command)


def test_an_index_of_the_former_layout_is_imported_again(home, tmp_path):
    source = tmp_path / "mine.csv"
    source.write_text("公告號,名稱,申請專利範圍\nZZ1A,甲,散熱鰭片\n", encoding="utf-8")
    collection, first = open_collection(source, progress=False)
    collection.close()
    with closing(sqlite3.connect(first.index)) as db, db:
        db.execute("UPDATE about SET value = ? WHERE key = 'schema'", (sql.SCHEMA_VERSION - 1,))
    collection, again = open_collection(source, progress=False)
    try:
        assert (again.reused, again.imported) == (False, 1)
        assert [hit.number for hit in collection.search("CL=散熱")] == ["ZZ1A"]
    finally:
        collection.close()
    collection, third = open_collection(source, progress=False)
    collection.close()
    assert third.reused
