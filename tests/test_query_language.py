"""The search command language, checked by what it finds in a small collection.

Each case is run through the real parser, compiler and SQLite, so a fault in any of them shows
as a wrong set of numbers.  The records are made so that the cases tell the readings apart:
"battery OR 電池 AND 太陽能" finds something else than "(battery OR 電池) AND 太陽能".
"""
from datetime import date

import pytest

from zelq_host.search.collection import Collection
from zelq_host.search.syntax import And, DateRange, Not, Or, QueryError, TextTerm, parse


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
    return Collection.of_records(RECORDS)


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
    ("*", 0, "*"),
    ("PD=(2020)", 3, "日期"),
    ("PD=2020-13-01", 3, "不是有效的日期"),
    ("PD=20200230", 3, "不是有效的日期"),
    ("PD=20200101:2023x", 12, "不是日期"),
    ("PD=20230101:20200101", 3, "起日晚於迄日"),
    ("PD=:", 3, "兩端"),
    # Full-width forms are found at their own place in the command.
    ("ＴＩ＝", 3, "「TI=」後面缺少檢索詞"),
    ("（電池 ＯＲ battery", 0, "右括號"),
    ("ＰＤ＝２０２０－１３", 3, "不是有效的日期"),
    ("ＴＩ＞＝電池", 2, "PD"),
    # A compatibility character that stands for several ("㈱" is "(株)") is one character of
    # a term, and the positions after it do not move.
    ("㈱ ) 電池", 2, "多了一個右括號"),
    ("ﷺ XY=1", 2, "XY"),
    # Commands that once ended in another exception than QueryError.
    (")電池", 0, "多了一個右括號"),
    ("）電池", 0, "多了一個右括號"),
    (") OR 電池", 0, "多了一個右括號"),
    ("PD>9999", 3, "9999-12-31"),
    ("PD>99991231", 3, "9999-12-31"),
    ("PD<0001", 3, "0001-01-01"),
    ("PD<00010101", 3, "0001-01-01"),
    ("PD=0000", 3, "不是有效的日期"),
    ("PD=99991232", 3, "不是有效的日期"),
    ("PD>=99999", 4, "不是日期"),
    ("\ud800", 0, "U+D800"),
    ("電池 模組\udfff", 5, "U+DFFF"),
    ("\ud83d\udd0b 電池", 0, "U+D83D"),
    ('"電池\udc00"', 3, "U+DC00"),
    # An empty code or number would select every record.
    ('IPC="**"', 4, "IPC="),
    ("PN=-*", 3, "PN="),
    ('PN="- -"', 3, "PN="),
    # Beyond the limits: 33 levels of NOT and brackets, 257 terms, 4,001 characters.
    ("NOT " * 43 + "電池", 128, "最多 32 層"),
    ("(" * 33 + "電池" + ")" * 33, 32, "最多 32 層"),
    ("（" * 40 + "電池", 32, "最多 32 層"),
    ("NOT (" * 16 + "NOT 電池" + ")" * 16, 80, "最多 32 層"),
    ("TI=(" * 33 + "電池" + ")" * 33, 131, "最多 32 層"),
    ("電池 OR " * 256 + "電池", 1536, "檢索詞太多：最多 256 個"),
    ("PD=2020 " * 257, 2051, "檢索詞太多：最多 256 個"),
    ("ab " * 256 + '"solid state"', 768, "檢索詞太多：最多 256 個"),
    ("電池 OR " * 499 + "電池", 1536, "檢索詞太多：最多 256 個"),
    ("x" * 4001, 4000, "檢索指令太長：最多 4000 個字元"),
    ("TI= " * 1001 + "電池", 4000, "檢索指令太長"),
])
def test_errors_say_where_and_why(command, position, reason):
    with pytest.raises(QueryError) as caught:
        parse(command)
    assert caught.value.position == position
    assert reason in caught.value.reason


def nested_not(node, levels):
    for _ in range(levels):
        node = Not(node)
    return node


BATTERY = TextTerm(None, "電池")


@pytest.mark.parametrize("command, tree", [
    ("電池 OR " * 255 + "電池", Or((BATTERY,) * 256)),
    ("PD=2020 " * 256, And((DateRange(date(2020, 1, 1), date(2020, 12, 31)),) * 256)),
    ("NOT " * 32 + "電池", nested_not(BATTERY, 32)),
    ("(" * 32 + "電池" + ")" * 32, BATTERY),
    ("NOT (" * 16 + "電池" + ")" * 16, nested_not(BATTERY, 16)),
    ("TI= " * 999 + "電池", TextTerm("TI", "電池")),
    ("x" * 4000, TextTerm(None, "x" * 4000)),
    # The calendar's own ends are dates like any other.
    ("PD>=9999", DateRange(date(9999, 1, 1), None)),
    ("PD<=0001", DateRange(None, date(1, 12, 31))),
    ("PD<9999", DateRange(None, date(9998, 12, 31))),
    ("PD>00011230", DateRange(date(1, 12, 31), None)),
])
def test_commands_at_the_limits_parse(command, tree):
    assert parse(command) == tree


@pytest.mark.parametrize("variant, plain", [
    # Full-width keywords in any case, field names, signs, brackets, quotes, * and :.
    ("電池 ＯＲ battery", "電池 OR battery"),
    ("電池 ｏｒ battery", "電池 OR battery"),
    ("電池 Ａｎｄ 模組", "電池 AND 模組"),
    ("ＮＯＴ 電池 面板", "NOT 電池 面板"),
    ("ＴＩ＝電池", "TI=電池"),
    ("ｔｉ＝電池", "TI=電池"),
    ("ＴＩ=電池", "TI=電池"),
    ("TI＝電池", "TI=電池"),
    ("ＴＩ＝ａｎｄ", "TI=and"),
    ("ＰＡ＝＂Example Energy＂", 'PA="Example Energy"'),
    ("ＰＤ＞＝２０２０", "PD>=2020"),
    ("PD＞2020", "PD>2020"),
    ("PD＜2020", "PD<2020"),
    ("PD＜＝2020", "PD<=2020"),
    ("ＰＤ＝２０２０－０３", "PD=2020-03"),
    ("PD＝20200101：20231231", "PD=20200101:20231231"),
    ("PD=：２０２００１０１", "PD=:20200101"),
    ("PD=２０２１／０２／２８", "PD=2021/02/28"),
    ("（電池 OR battery） 散熱", "(電池 OR battery) 散熱"),
    ("ＴＩ＝（motor ＯＲ 面板）", "TI=(motor OR 面板)"),
    ("＂solid state＂", '"solid state"'),
    ("＂＂＂quick＂＂＂", '"""quick"""'),
    ("｢固態電池｣", "「固態電池」"),
    ("batter＊", "batter*"),
    ("ＰＮ＝ＺＺ０００００＊", "PN=ZZ00000*"),
    ("ＩＰＣ＝Ｈ０１Ｍ", "IPC=H01M"),
    ("電池　模組", "電池 模組"),
    # Control characters, as when a command is pasted from a table, separate like spaces.
    ("電池\t模組", "電池 模組"),
    ("電池\x00模組", "電池 模組"),
    ("\x1b電池\x7fOR\x85battery\x9f", "電池 OR battery"),
    ('"solid\x00state"', '"solid state"'),
    ("TI=電池\x07", "TI=電池"),
])
def test_variant_forms_read_like_plain_ones(variant, plain):
    assert parse(variant) == parse(plain)
