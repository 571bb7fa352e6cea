"""NEAR/n and ADJ/n: the pairs each command finds in a small collection made for them, the trees
they parse to, and the forms refused with the reason.

Units are counted by hand in the comments: one Chinese character, one Latin word or number;
spaces and punctuation count for nothing.
"""
import pytest

from zelq_host.search.collection import Collection
from zelq_host.search.proximity import TRUNCATED, WHOLE, WILDCARD, near
from zelq_host.search.syntax import And, Near, Not, Or, QueryError, TextTerm, parse


def _record(number, title, abstract="", claims=""):
    return {"number": number, "title": title, "abstract": abstract, "claims": claims,
            "applicant": "", "inventors": [], "ipc": [], "publication_date": "2020-01-01"}


RECORDS = [
    # 電0 池1 與2 散3 熱4 模5 組6
    _record("N1", "電池與散熱模組", "一種裝置。"),
    # solid0 state1 battery2 with3 a4 cooling5 fan6
    _record("N2", "Solid state battery, with a cooling fan", "固態電池"),
    # Each term in another default field.
    _record("N3", "模組", "電池"),
    # usb0 充1 電2 器3 含4 3₅ 個6 li7 ion8 電9 池10
    _record("N4", "USB充電器，含 3 個 Li-ion 電池"),
    # Claims: 1₀ 一1 種2 電3 池4 其5 散6 熱7 鰭8 片9
    _record("N5", "鰭片", claims="1. 一種電池，其散熱鰭片"),
    _record("N6", "電池、模組", "電池池"),
    # 電0 池1 組2 與3 電4 池5
    _record("N7", "電池組與電池", "模組"),
]

CASES = [
    # The boundary, in both orders, NEAR and ADJ.
    ("電池 NEAR/3 模組", {"N1", "N6"}),
    ("電池 NEAR/2 模組", {"N6"}),
    ("模組 NEAR/3 電池", {"N1", "N6"}),
    ("電池 ADJ/3 模組", {"N1", "N6"}),
    ("模組 ADJ/3 電池", set()),
    ("電池 ADJ 模組", {"N6"}),
    ("电池 ＮＥＡＲ／３ 模组", {"N1", "N6"}),
    # A field before the pair, its group or its left term is the field of both.
    ("TI=電池 NEAR 模組", {"N1", "N6"}),
    ("TI=(電池 NEAR/2 模組)", {"N6"}),
    ("TX=電池 NEAR 模組", {"N1", "N6"}),
    ("AB=電池 NEAR 模組", set()),
    ("CL=電池 ADJ/1 散熱", {"N5"}),
    ("CL=電池 ADJ/0 散熱", set()),
    ("電池 ADJ/1 散熱", {"N1"}),
    # Without a field: both in the title or both in the abstract, never one in each.
    ("電池 NEAR 模組", {"N1", "N6"}),
    # Phrases; a comma is no unit.
    ('"solid state" NEAR/4 fan', {"N2"}),
    ('"solid state" NEAR/3 fan', set()),
    ('fan NEAR/4 "solid state"', {"N2"}),
    ('fan ADJ/4 "solid state"', set()),
    ('battery ADJ "with"', {"N2"}),
    ("battery ADJ a", set()),
    ("battery ADJ/1 a", {"N2"}),
    # Truncated words and wildcards cover their whole word.
    ("batter* ADJ/2 cool*", {"N2"}),
    ("batter* ADJ/1 cool*", set()),
    ("w?th NEAR/0 batt*", {"N2"}),
    # Chinese and Latin units side by side; a number is a unit.
    ("usb ADJ/2 器", {"N4"}),
    ("usb ADJ/1 器", set()),
    ("充電器 NEAR/1 3", {"N4"}),
    ("充電器 NEAR/0 3", set()),
    ("li-ion ADJ/0 電池", {"N4"}),
    ("ion ADJ 電池", {"N4"}),
    # The two may not share a unit: the 池 of 電池 is not the other term as well.
    ("電池 NEAR/0 池", {"N6"}),
    ("電池 NEAR/2 電池", {"N7"}),
    ("電池 NEAR/1 電池", set()),
    # Inside the rest of the language.
    ("NOT 電池 NEAR 模組", {"N2", "N3", "N4", "N5", "N7"}),
    ("電池 NEAR 模組 OR fan", {"N1", "N2", "N6"}),
    ("電池 NEAR/2 模組 OR 電池 NEAR/2 電池", {"N6", "N7"}),
    ("電池 NEAR/10 模組 -散熱", {"N6"}),
]


@pytest.fixture(scope="module")
def collection():
    return Collection.of_records(RECORDS)


@pytest.mark.parametrize("command, expected", CASES)
def test_a_pair_finds_the_records_with_both_terms_close_enough(collection, command, expected):
    found = collection.find(command, None)
    assert {hit.number for hit in found.hits} == expected
    assert found.total == len(expected)
    assert collection.find(command, 1).total == len(expected)


@pytest.mark.parametrize("text, left, right, distance, ordered, expected", [
    # Every place where a term starts counts, also inside another of its places: "電電" at 1
    # is right before x.
    ("電電電x", ("電電", WHOLE), ("x", WHOLE), 0, True, 1),
    ("電電電x", ("電電", WHOLE), ("x", WHOLE), 0, False, 1),
    ("x電電電", ("x", WHOLE), ("電電", WHOLE), 1, True, 1),
    ("x電電電", ("電電", WHOLE), ("x", WHOLE), 0, True, 0),
    # A truncated word and a wildcard cover the whole word they stand in.
    ("batteries, then cells", ("batter", TRUNCATED), ("cells", WHOLE), 1, True, 1),
    ("batteries, then cells", ("batter", TRUNCATED), ("cells", WHOLE), 0, True, 0),
    ("two women here", ("wom?n", WILDCARD), ("two", WHOLE), 0, False, 1),
    ("two women here", ("wom?n", WILDCARD), ("two", WHOLE), 0, True, 0),
    # Signs alone are no units, and no place of a term.
    ("a -- b", ("a", WHOLE), ("b", WHOLE), 0, True, 1),
    ("", ("a", WHOLE), ("b", WHOLE), 100, False, 0),
])
def test_the_checker_counts_units_between_the_closest_places(
        text, left, right, distance, ordered, expected):
    assert near(text, *left, *right, distance, ordered) == expected


@pytest.mark.parametrize("command, tree", [
    ("a NEAR b", Near(TextTerm(None, "a"), TextTerm(None, "b"), 10, False, None)),
    ("a adj b", Near(TextTerm(None, "a"), TextTerm(None, "b"), 0, True, None)),
    ("TI=a ADJ/100 b", Near(TextTerm("TI", "a"), TextTerm("TI", "b"), 100, True, "TI")),
    ("CL=(a NEAR/0 CL=b)",
     Near(TextTerm("CL", "a"), TextTerm("CL", "b"), 0, False, "CL")),
    # Tighter than NOT, AND and OR.
    ("NOT a NEAR/2 b OR c", Or((Not(Near(TextTerm(None, "a"), TextTerm(None, "b"), 2, False,
                                         None)), TextTerm(None, "c")))),
    # Quoted, and as a field's value, the operators are words.
    ('a "near" b', And((TextTerm(None, "a"), TextTerm(None, "near"), TextTerm(None, "b")))),
    ("TI=near", TextTerm("TI", "near")),
])
def test_the_operators_parse_to_a_pair(command, tree):
    assert parse(command) == tree


@pytest.mark.parametrize("command, position, reason", [
    ("電池 NEAR/101 模組", 3, "「NEAR/101」的距離要是 0 到 100 的整數"),
    ("電池 adj/x 模組", 3, "「adj/x」的距離"),
    ("電池 NEAR/ 模組", 3, "距離"),
    ("NEAR 模組", 0, '「NEAR」前面缺少檢索詞；要找這個英文字請加引號，例如「"NEAR"」'),
    ("電池 AND adj 模組", 7, "「adj」前面缺少檢索詞"),
    ("電池 NEAR", 7, "「NEAR」後面缺少檢索詞"),
    ("(電池 OR 鋰) NEAR 模組", 0, "「NEAR」左邊要是一個檢索詞或片語"),
    ("PD=2020 NEAR 模組", 0, "左邊要是一個檢索詞或片語"),
    ("TY=發明 NEAR 模組", 0, "左邊"),
    ("電池 NEAR (模組 OR 組件)", 8, "「NEAR」右邊要是一個檢索詞或片語"),
    ("電池 NEAR NOT 模組", 8, "右邊"),
    ("電池 NEAR -模組", 8, "右邊"),
    ("電池 NEAR IPC=H01M", 8, "右邊"),
    ("電池 NEAR PN=ZZ900123", 8, "右邊"),
    ("-電池 NEAR 模組", 0, "不能是前面加「-」的詞"),
    ("電池 NEAR AB=模組", 8, "兩邊要檢索同一個欄位"),
    ("TI=電池 NEAR AB=模組", 11, "例如 AB=(電池 NEAR 模組)"),
    ("電池 NEAR 模組 NEAR 散熱", 11, "不能連用兩個鄰近運算子"),
    ("(電池 NEAR 模組) NEAR 散熱", 0, "左邊"),
    ("% NEAR 模組", 0, "兩邊的詞要有中文、英文字或數字"),
    ('電池 NEAR "--"', 8, "要有中文、英文字或數字"),
])
def test_refused_pairs_say_why_and_where(command, position, reason):
    with pytest.raises(QueryError) as caught:
        parse(command)
    assert (caught.value.position, reason in caught.value.reason) == (position, True), \
        caught.value.reason
