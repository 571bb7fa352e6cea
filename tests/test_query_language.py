"""The search command language, checked by what it finds in a small collection.

Each case is run through the real parser, compiler and SQLite, so a fault in any of them shows
as a wrong set of numbers.  The records are made so that the cases tell the readings apart:
"battery OR 電池 AND 太陽能" finds something else than "(battery OR 電池) AND 太陽能".
"""
import pytest

from zelq_host.collection import Collection
from zelq_host.query import QueryError, parse


def record(number, title, abstract, applicant, inventors, ipc, published):
    return {"number": number, "title": title, "abstract": abstract, "applicant": applicant,
            "inventors": inventors, "ipc": ipc, "filing_date": "2018-01-01",
            "publication_date": published}


RECORDS = [
    record("ZZ000001A", "固態電池模組", "本發明提供一種電池模組，具有散熱片。",
           "示例科技股份有限公司", ["陳測試"], ["H01M 10/0562"], "2020-03-15"),
    record("ZZ000002B", "Lithium-ion battery pack", "A battery pack with a cooling plate.",
           "Example Energy Ltd.", ["Alex Example"], ["H01M 50/20", "H05K 7/20"], "2021-07-01"),
    record("ZZ000003A", "太陽能充電裝置", "利用太陽能為電池充電。",
           "範例能源股份有限公司", ["林示範"], ["H02J 7/35"], "2022-12-31"),
    record("ZZ000004A", "Batteries for 50% faster charging",
           "Charger with O'Brien's \"quick\" mode; see table_1 -- rev. 2",
           "Sample Devices Inc.", ["Sam Sample"], ["H02J 7/00"], "2023-01-01"),
    record("ZZ000005B", "Motor controller", "A solid state relay drives the motor.",
           "Fictitious Motors Co.", ["Jordan Demo", "Alex Testcase"], ["H02P 6/08"],
           "2019-12-31"),
    record("ZZ000006A", "顯示面板", "面板上有百分比%標記與底線_符號。",
           "虛構電子股份有限公司", ["王樣本"], ["G09F 9/30"], "2020-01-01"),
    # Full-width letters in the title, half-width in the abstract.
    record("ZZ000007B", "鋰電池的ＵＳＢ充電器", "以USB供電。",
           "假想材料有限公司", ["張範例"], ["H02J 7/00"], "2021-02-28"),
]
A, B, C, D, E, F, G = (r["number"] for r in RECORDS)
EVERYTHING = {A, B, C, D, E, F, G}


@pytest.fixture(scope="module")
def collection():
    return Collection(RECORDS)


def found(collection, command):
    return {hit.number for hit in collection.search(command)}


@pytest.mark.parametrize("command, expected", [
    # Latin terms match whole words, whatever their case or width; * makes a prefix.
    ("battery", {B}),
    ("BATTERY", {B}),
    ("ｂａｔｔｅｒｙ", {B}),
    ("batter*", {B, D}),
    ("batter", set()),
    ("PA=motor", set()),
    ("lithium-ion", {B}),
    ("usb", {G}),
    # Chinese terms are found inside the text.
    ("電池", {A, C, G}),
    ("太陽", {C}),
    ("TI=電池", {A, G}),
    ("AB=電池", {A, C}),
    # Side by side means AND; AND binds tighter than OR.
    ("電池 模組", {A}),
    ("電池 AND 模組", {A}),
    ("電池 or battery", {A, B, C, G}),
    ("battery OR 電池 AND 太陽能", {B, C}),
    ("(battery OR 電池) AND 太陽能", {C}),
    ("電池 OR battery 散熱", {A, C, G}),
    ("（電池 OR battery） 散熱", {A}),
    # NOT binds tightest.
    ("NOT 電池 AND 面板", {F}),
    ("面板 NOT 電池", {F}),
    ("NOT NOT motor", {E}),
    ("NOT (電池 OR battery OR motor)", {D, F}),
    ("TI=電池 AND NOT PA=示例", {G}),
    # Phrases keep their word order.
    ('"solid state"', {E}),
    ('"state solid"', set()),
    ('"battery pack"', {B}),
    ("「固態電池」", {A}),
    # Fields.
    ("PA=example", {B}),
    ('PA="Example Energy"', {B}),
    ("pa=示例", {A}),
    ("IN=alex", {B, E}),
    ("IN=陳測試", {A}),
    ("TI=(motor OR 面板)", {E, F}),
    ("IPC=H01M", {A, B}),
    ("IPC=h02j7", {C, D, G}),
    ('IPC="H05K 7/20"', {B}),
    ("PN=ZZ000002", {B}),
    ("PN=zz-000002-b", {B}),
    ("PN=ZZ00000*", EVERYTHING),
    ("PN=ZZ00000", set()),
    # Publication dates.
    ("PD=20200101:20201231", {A, F}),
    ("PD=2020", {A, F}),
    ("PD=2020-03", {A}),
    ("PD>=2022", {C, D}),
    ("PD>20221231", {D}),
    ("PD<2020", {E}),
    ("PD<=20191231", {E}),
    ("PD=:20200101", {E, F}),
    ("PD=20221231:", {C, D}),
    ("PD=2021/02/28", {G}),
    ("電池 PD>=2021", {C, G}),
    # Quotes and SQL metacharacters are ordinary characters of a term.
    ("50%", {D}),
    ("%", {D, F}),
    ("_", {D, F}),
    ("'", {D}),
    ("O'Brien's", {D}),
    ('"""quick"""', {D}),
    ('"mode;"', {D}),
    ("--", {D}),
    ("' OR 1=1 --", {D}),
    ("\"x' OR '1'='1\"", set()),
    ('"Robert\'); DROP TABLE patents;--"', set()),
])
def test_command_finds(collection, command, expected):
    assert found(collection, command) == expected


def test_metacharacters_leave_the_database_as_it_was(collection):
    found(collection, '"\'); DROP TABLE patents;--"')
    found(collection, "%' OR '%'='")
    assert len(collection) == len(RECORDS)
    assert found(collection, "PN=ZZ*") == EVERYTHING


def test_hits_come_closest_first(collection):
    # 電池 twice in A (title and abstract), once in G's title, once in C's abstract.
    assert [hit.number for hit in collection.search("電池")] == [A, G, C]
    # Without a term to rank by, the newest publication comes first.
    assert [hit.number for hit in collection.search("PD<=2020")] == [A, F, E]


@pytest.mark.parametrize("command, position, reason", [
    ("", 0, "空"),
    ("   ", 0, "空"),
    ('battery "solid state', 8, "引號沒有結束"),
    ('battery ""', 8, "引號內沒有文字"),
    ("battery AND", 11, "「AND」後面缺少檢索詞"),
    ("AND battery", 0, "「AND」前面缺少檢索詞"),
    ("battery OR OR 電池", 11, "「OR」後面缺少檢索詞"),
    ("battery NOT", 11, "「NOT」後面缺少檢索詞"),
    ("(battery OR 電池", 0, "右括號"),
    ("battery OR (電池 AND (模組)", 11, "右括號"),
    ("battery)", 7, "右括號"),
    ("battery ()", 9, "括號內沒有檢索詞"),
    ("TI=", 3, "「TI=」後面缺少檢索詞"),
    ("電池 XY=abc", 3, "XY"),
    ("TI>=電池", 2, "PD"),
    ("TI=電", 3, "兩個字"),
    ("*", 0, "*"),
    ("PD=(2020)", 3, "日期"),
    ("PD=2020-13-01", 3, "不是有效的日期"),
    ("PD=20200230", 3, "不是有效的日期"),
    ("PD=20200101:2023x", 12, "不是日期"),
    ("PD=20230101:20200101", 3, "起日晚於迄日"),
    ("PD=:", 3, "兩端"),
])
def test_errors_say_where_and_why(command, position, reason):
    with pytest.raises(QueryError) as caught:
        parse(command)
    assert caught.value.position == position
    assert reason in caught.value.reason
