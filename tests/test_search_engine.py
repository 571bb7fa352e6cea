"""The full-text index finds exactly what the matching rules select, in the documented order.

The rules are evaluated here in plain Python, record by record (the term test is the regular
expression of `count_matches`; a proximity pair is tried place by place on lists of units), and
compared with what the index and its SQL find for generated commands, over the demo collection
and a generated one with awkward texts mixed in.
"""
import datetime
import itertools
import re
import unicodedata

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from zelq_host.data.make_patents import make_records
from zelq_host.search import ranked
from zelq_host.search.collection import (
    DATA_FILE,
    Collection,
    SearchFailed,
    _matches,
    build_index,
    connect,
    create,
    finish,
    insert,
)
from zelq_host.search.importer import open_collection
from zelq_host.search.records import record_rows, tie_order
from zelq_host.search.syntax import (
    And,
    Classification,
    DateRange,
    Near,
    Not,
    Or,
    PatentType,
    PublicationNumber,
    QueryError,
    TextTerm,
    parse,
)
from zelq_host.search.text import (
    CJK_RE,
    FOLD_TABLE,
    WORD,
    WORD_RE,
    count_matches,
    fold,
    index_text,
    term_pattern,
)


def record(number, title, abstract="", applicant="", inventors=(), ipc=(), published="2020-01-01"):
    return {"number": number, "title": title, "abstract": abstract, "applicant": applicant,
            "inventors": list(inventors), "ipc": list(ipc), "filing_date": "2018-01-01",
            "publication_date": published}


# Texts where the tokens of the index and the matching rules part ways: punctuation inside
# words, a lone Chinese character between Latin words, full-width forms, runs of white space.
AWKWARD = [
    record("XX000001A", "鋰電池的ＵＳＢ充電器", "以USB充電，x電y接頭。", "假想材料有限公司",
           ["張範例"], ["H02J 7/00"], "2021-02-28"),
    record("XX000002B", "Lithium-ion battery pack", "O'Brien's solid-state cell; rev. 2",
           "Example Energy Ltd.", ["Alex Example"], ["H01M 50/20"], "2019-05-05"),
    record("XX000003A", "solid  state\tbattery", "電 池 分開寫；電池模組", "示例科技股份有限公司",
           ["陳測試"], ["H01M 10/0562"], "2022-07-07"),
    record("XX000004B", "50% faster charging_mode", "see table_1 -- usb充電器a電b",
           "Sample Devices Inc.", ["Sam Sample"], ["H02J 7/35"], "2020-12-31"),
    record("XX000005A", "充電", "池", "範例能源股份有限公司", [], [], "2018-03-03"),
    # Runs of Chinese that end and begin with the same character, in one text and in two names;
    # no publication date; a number with invisible format characters.
    record("XX000006A", "電池、池蓋之結構", "模組 組件；件數", "電池蓋公司", ["陳明", "明華"], [],
           ""),
    record("\ufeffXX000007\u200bB", "電池蓋", "池蓋", "池蓋公司", ["陳明華"], [], "1999-01-01"),
]
# Simplified text, Taiwan variants and 台 beside 臺, and single characters at either end of a run.
FORMS = [
    record("XX000008A", "锂离子电池的冷却", "台湾积体电路；为电源", "台灣積體電路公司", ["蔡小明"],
           ["H01M 10/00"], "2020-06-06"),
    record("XX000009B", "臺灣的鋰電池", "作爲電源；矽", "臺灣積體電路公司", ["王蔡", "蔡"], [],
           "2021-01-01"),
]
# Numbers as Taiwanese and other offices write them, spaced, with and without a country code.
NUMBERED = [
    {**record("TW I812345 B", "無線充電線圈", "wireless charging coil", published="2023-08-11"),
     "application_number": "TW 111100001", "filing_date": "2022-01-05", "patent_type": "發明",
     "priorities": [{"country": "US", "number": "17/123,456", "date": "2021-01-05"}],
     "claims": "1. A colour filter", "description": "supercharging 散熱", "agent": ["何代理"],
     "cpc": ["Y02E 60/10"], "loc": []},
    {**record("M640001", "面板支架", "colonel 面板", published="2021-01-01"),
     "pub_number": "TW M640001 U", "application_number": "111200002", "patent_type": "新型",
     "filing_date": "", "priorities": [{"country": "", "number": "2020-123456", "date": ""}],
     "loc": ["14-02"]},
]
DEMO_RECORDS = __import__("json").loads(DATA_FILE.read_text(encoding="utf-8"))["records"]
GENERATED_RECORDS = make_records(seed=77, count=3000) + AWKWARD + FORMS + NUMBERED


@pytest.fixture(scope="module")
def demo():
    return Collection.of_records(DEMO_RECORDS)


@pytest.fixture(scope="module")
def generated():
    return Collection.of_records(GENERATED_RECORDS)


# --- the rules, record by record ----------------------------------------------------------------

_TEXT_KEYS = {None: ("title", "abstract"), "TI": ("title",), "AB": ("abstract",),
              "PA": ("applicant",), "IN": ("inventors",), "CL": ("claims",),
              "DE": ("description",), "TX": ("title", "abstract", "claims", "description"),
              "AG": ("agent",)}
_DATE_KEYS = {"PD": "publication_date", "AD": "filing_date"}
_COUNTRY = re.compile(r"[a-z]{2}(?=[a-z]?\d)")


def _text(rec, key):
    value = rec.get(key, "")
    return "; ".join(value) if isinstance(value, list) else value


def _wildcard(needle):
    body = "".join(f"{WORD}*" if c == "*" else WORD if c == "?" else re.escape(c) for c in needle)
    return re.compile(f"(?<!{WORD}){body}(?!{WORD})")


def _forms(key):
    """A number whole, without its kind code, and both without its country code."""
    bare = _COUNTRY.sub("", key, count=1)
    forms = (key, re.sub(r"[a-z]\d?$", "", key), bare, re.sub(r"[a-z]\d?$", "", bare))
    return {form for form in forms if form}


def _numbers(rec, field):
    """The forms of the numbers that PN=, AN= or PR= compares with."""
    if field == "PR":
        forms = set()
        for claim in rec.get("priorities", ()):
            number = re.sub(r"[\W_]", "", fold(claim["number"]))
            if number:
                forms |= _forms(number) | _forms(re.sub(r"[\W_]", "", fold(claim["country"])) + number)
        return forms
    keys = ("number", "pub_number") if field == "PN" else ("application_number",)
    return {form for key in keys if (number := _number(rec, key)) for form in _forms(number)}


def _visible(text):
    return "".join(char for char in text if unicodedata.category(char) != "Cf")


def _number(rec, key="number"):
    return re.sub(r"[\s-]", "", _visible(fold(rec.get(key, ""))))


def _unit_of(text):
    """The unit of each character (None for a space or a sign): a Chinese character is one, a
    run of letters and digits another."""
    units, unit, in_word = [], -1, False
    for char in text:
        if CJK_RE.match(char) or (WORD_RE.match(char) and not in_word):
            unit += 1
        in_word = bool(WORD_RE.match(char)) and not CJK_RE.match(char)
        units.append(unit if CJK_RE.match(char) or in_word else None)
    return units


def _places(term, text):
    """The characters that each place of the term covers, from every start where it matches."""
    pattern = _wildcard(term.needle) if term.wildcard else term_pattern(term.needle,
                                                                        term.truncated)
    places = []
    found = pattern.search(text)
    while found:
        places.append(range(found.start(), found.end()))
        # The next place may start inside this one.
        found = pattern.search(text, found.start() + 1)
    return places


def _near(node, text):
    lefts = _places(node.left, text)
    rights = _places(node.right, text) if lefts else []
    if not rights:
        return False
    unit_of = _unit_of(text)
    lefts, rights = ([units for place in places if (units := {unit_of[i] for i in place} - {None})]
                     for places in (lefts, rights))
    pairs = [(a, b) for a in lefts for b in rights]
    if not node.ordered:
        pairs += [(b, a) for a, b in pairs]
    return any(max(first) < min(second) and min(second) - max(first) - 1 <= node.distance
               for first, second in pairs)


def matches(node, rec):
    if isinstance(node, Near):
        return any(_near(node, fold(_text(rec, key))) for key in _TEXT_KEYS[node.field])
    if isinstance(node, TextTerm) and node.wildcard:
        return any(_wildcard(node.needle).search(fold(_text(rec, key)))
                   for key in _TEXT_KEYS[node.field])
    if isinstance(node, TextTerm):
        return any(count_matches(fold(_text(rec, key)), node.needle, int(node.truncated)) > 0
                   for key in _TEXT_KEYS[node.field])
    if isinstance(node, Classification):
        return any(fold(code).replace(" ", "").startswith(node.prefix)
                   for code in rec.get(node.field.lower(), ()))
    if isinstance(node, PublicationNumber):
        # PN=: the shown number, and the publication number of a granted patent.
        forms = _numbers(rec, node.field)
        if node.truncated:
            return any(form.startswith(node.value) for form in forms)
        return node.value in forms
    if isinstance(node, PatentType):
        return rec.get("patent_type", "") == node.value
    if isinstance(node, DateRange):
        day = rec.get(_DATE_KEYS[node.field], "")
        return bool(day) and ((node.start is None or day >= node.start.isoformat())
                and (node.end is None or day <= node.end.isoformat()))
    if isinstance(node, Not):
        return not matches(node.operand, rec)
    if isinstance(node, And):
        return all(matches(operand, rec) for operand in node.operands)
    return any(matches(operand, rec) for operand in node.operands)


# --- generated commands -------------------------------------------------------------------------

def _pieces(records):
    """Terms that occur in the records: words, Chinese runs cut anywhere (single characters
    too), and slices of the raw text with their punctuation."""
    words, han, slices = set(), set(), set()
    for rec in records[:400] + AWKWARD + FORMS:
        # The words of the fields that only a field code searches.
        words.update(re.findall(r"[A-Za-z0-9]+", rec.get("claims", "")[:60]))
        words.update(re.findall(r"[A-Za-z0-9]+", rec.get("description", "")[-60:]))
        for text in (rec["title"], rec["abstract"], rec["applicant"], "; ".join(rec["inventors"])):
            words.update(re.findall(r"[A-Za-z0-9]+", text))
            runs = re.findall(r"[\u4e00-\u9fff]+", text)
            for run in runs:
                han.update(run[i:i + n] for n in (1, 2, 3, 4) for i in range(len(run) - n + 1))
            # Terms that would run on from one run into the next.
            for before, after in itertools.pairwise(runs):
                han.update({before[-2:] + after[:1], before[-1:] + after[:2]} - {before[-1:]})
            slices.update(text[i:i + n] for n in (3, 6) for i in range(0, len(text) - n, 7))
    return sorted(words), sorted(han), sorted(slices)


def _neighbours(records):
    """Two units of one title or abstract and the number of units between them (0 to 4),
    each unit a word, a Chinese character or two Chinese characters side by side."""
    found = set()
    for rec in records[:300] + AWKWARD + FORMS:
        for text in (rec["title"], rec["abstract"]):
            units = re.findall(r"[A-Za-z0-9]+|[\u4e00-\u9fff]", text)
            for i, j in itertools.combinations(range(len(units)), 2):
                if j - i <= 5:
                    found.add((units[i], units[j], j - i - 1))
            for i in range(len(units) - 3):
                if all(re.fullmatch("[\u4e00-\u9fff]", unit) for unit in units[i:i + 4]):
                    found.add((units[i] + units[i + 1], units[i + 2] + units[i + 3], 0))
    return sorted(found)


# Every character of the fold table with the characters that are compared as it.
_SPELLINGS = {}
for _char, _form in FOLD_TABLE.items():
    _SPELLINGS.setdefault(_form, [_form]).append(chr(_char))


def _respelled(han):
    """The Chinese term with each character in any of the forms compared as it: Simplified,
    Traditional, a variant."""
    return st.tuples(*(st.sampled_from(_SPELLINGS.get(fold(char), [char])) for char in han)).map(
        "".join)


def _quoted(text):
    return '"' + text.replace('"', '""') + '"'


def _one_of_many(items):
    """One of a long list, as sampled_from chooses, without the list in the strategy's repr
    (which hypothesis would build and warn about)."""
    return st.integers(0, len(items) - 1).map(lambda index: items[index])


def commands(records):
    words, han, slices = _pieces(records)
    han, slices = list(han), list(slices)
    word = _one_of_many(list(words))
    long_word = _one_of_many([w for w in words if len(w) >= 3])
    term = st.one_of(
        word,
        word.map(lambda w: w[: max(1, len(w) - 2)] + "*"),
        # Wildcards inside and at either end of a word.
        long_word.map(lambda w: w[0] + "?" + w[2:]),
        long_word.map(lambda w: w[:2] + "*" + w[-1]),
        long_word.map(lambda w: "*" + w[2:]),
        long_word.map(lambda w: "?" + w[1:-1] + "*"),
        _one_of_many(han),
        _one_of_many(han).flatmap(_respelled),
        _one_of_many(han).map(lambda h: h[0]).flatmap(
            lambda c: st.sampled_from([f"x{c}", f"{c}y", f"a{c}b", f"usb{c}"])),
        _one_of_many(slices).filter(lambda s: s.strip() and "「" not in s).map(_quoted),
        st.tuples(word, word).map(lambda pair: _quoted(" ".join(pair))),
    )
    field = st.sampled_from(["", "", "TI=", "AB=", "PA=", "IN=", "CL=", "DE=", "TX=", "AG="])
    operator = st.sampled_from(["NEAR", "ADJ"])
    # Pairs of the texts at the distance that separates them, one less or one more, in their
    # order or the other; and pairs of any terms.
    neighbours = st.tuples(_one_of_many(_neighbours(records)), operator, st.integers(-1, 1),
                           st.booleans(), st.sampled_from(["", "", "TI=", "AB=", "TX="])).map(
        lambda t: f"{t[4]}{t[0][1] if t[3] else t[0][0]} {t[1]}/{max(0, t[0][2] + t[2])} "
                  f"{t[0][0] if t[3] else t[0][1]}")
    any_pair = st.tuples(field, term, operator, st.sampled_from(["", "/0", "/1", "/3", "/100"]),
                         term).map(lambda t: f"{t[0]}{t[1]} {t[2]}{t[3]} {t[4]}")
    leaf = st.one_of(
        neighbours,
        any_pair,
        # "-" in front: NOT.
        st.tuples(st.sampled_from(["", "", "", "-"]), field, term).map("".join),
        st.sampled_from(["IPC=H01M", "IPC=h02j7", 'IPC="H01M 10/0562"', "PN=ZZ9001*",
                         "PN=ZZ900123", "PN=zz-900007-a", "PN=XX000007", "PN=XX00000*",
                         "PN=ZZ2020*", "PN=ZZ201900061", "PN=900123", "PN=9001*",
                         "PN=I812345", "PN=TW I812345 B", "PN=M640001U", "PN=TWM6*", "PN=I8*",
                         "CPC=Y02E", "CPC=h01m4", "LOC=14", "LOC=14-02",
                         "AN=ZZ104100001", "AN=104100002", "AN=ZZ1041*", "AN=1052*",
                         "AN=TW 111100001", "AN=111200002",
                         "PR=17123456", "PR=US17/123,456", "PR=2020123456", "PR=ZZP2014*",
                         "PR=P2014*", "PR=CNZZP201498498",
                         "TY=發明", "TY=新型", "TY=設計",
                         "PD=2020", "PD>=2022-06", "PD<20170101", "PD=20190101:20200630",
                         "PD=:2016", "PD<=2019", "PD=2018:", "PD=110", "PD>=1080101",
                         "PD=108/06", "AD=104", "AD>=2018", "AD<20160101", "AD=103:104/06",
                         "AD>=1110101"]),
    )

    def combine(inner):
        return st.one_of(
            inner.map(lambda c: f"NOT {c}"),
            st.tuples(inner, st.sampled_from([" ", " AND ", " OR "]), inner).map(
                lambda t: f"({t[0]}{t[1]}{t[2]})"),
        )

    return st.recursive(leaf, combine, max_leaves=8)


def _check(collection, records, command):
    try:
        tree = parse(command)
    except QueryError:
        return
    expected = {_visible(rec["number"]) for rec in records if matches(tree, rec)}
    everything = collection.search(command)
    assert {hit.number for hit in everything} == expected, command
    assert len(everything) == len(expected), command
    first = collection.find(command, 5)
    assert first.total == len(expected)
    assert first.hits == everything[:5]


PROPERTY = settings(max_examples=120, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])


@PROPERTY
@given(data=st.data())
def test_generated_commands_find_what_the_rules_select_in_the_demo_collection(demo, data):
    _check(demo, DEMO_RECORDS, data.draw(commands(DEMO_RECORDS)))


@PROPERTY
@given(data=st.data())
def test_generated_commands_find_what_the_rules_select_in_a_generated_collection(
        generated, data):
    _check(generated, GENERATED_RECORDS, data.draw(commands(GENERATED_RECORDS)))


@PROPERTY
@given(data=st.data())
def test_a_term_respelled_in_other_forms_finds_the_same_records(generated, data):
    term = data.draw(st.sampled_from(_FOLDED_TERMS))
    field = data.draw(st.sampled_from(["", "TI=", "AB=", "PA=", "IN="]))
    respelled = data.draw(_respelled(term))
    assert generated.find(field + respelled, None) == generated.find(field + term, None), \
        respelled


_FOLDED_TERMS = [term for term in _pieces(GENERATED_RECORDS)[1]
                 if any(fold(char) in _SPELLINGS for char in term)]


@pytest.mark.parametrize("command, expected", [
    # A lone Chinese character beside Latin letters: it is a token of its own, or starts a pair.
    ("x電y", {"XX000001A"}),
    ("x電", {"XX000001A"}),
    ("a電b", {"XX000004B"}),
    ("usb充", {"XX000001A", "XX000004B"}),
    ("b充電", set()),
    # Punctuation inside a term is literal, white space in a phrase is any white space.
    ("lithium-ion", {"XX000002B"}),
    ("lithium", {"XX000002B"}),
    ("ion", {"XX000002B"}),
    ('"solid state"', {"XX000003A"}),
    ("solid-state", {"XX000002B"}),
    ("o'brien's", {"XX000002B"}),
    # Words with the signs before and between them: what stands between is compared whole.
    ('"ion battery"', {"XX000002B"}),
    ('"-ion battery"', {"XX000002B"}),
    ('":ion battery"', set()),
    ("lithium-i*", {"XX000002B"}),
    ('"rev. 2"', {"XX000002B"}),
    ('"rev 2"', set()),
    ('"state battery"', {"XX000003A"}),
    ("solid-", {"XX000002B"}),
    ("rev.", {"XX000002B"}),
    ('"table_1 --"', {"XX000004B"}),
    ('"table_1 -"', {"XX000004B"}),
    ('"table_1 - -"', set()),
    ('"1 -- usb"', {"XX000004B"}),
    ("brien", {"XX000002B"}),
    ("50%", {"XX000004B"}),
    ("charging_mode", {"XX000004B"}),
    ("mode", {"XX000004B"}),      # "_" is no word character
    ("table_1", {"XX000004B"}),
    ("--", {"XX000004B"}),
    # Chinese substrings and pairs across a space.
    ("電池", {"XX000001A", "XX000003A", "XX000006A", "XX000007B"}),
    ('"電 池"', {"XX000003A"}),
    ("池模", {"XX000003A"}),
    ("充電器", {"XX000001A", "XX000004B"}),
    ("usb", {"XX000001A", "XX000004B"}),
    ("TI=usb", {"XX000001A"}),
    ("AB=usb", {"XX000001A", "XX000004B"}),
    ("usb充電器a", {"XX000004B"}),
    ("器a", {"XX000004B"}),
    # A Chinese term never runs on from one run of text, or one name of a list, to the next.
    ("TI=電池蓋", {"XX000007B"}),
    ("池蓋", {"XX000006A", "XX000007B"}),
    ('TI="電池、池蓋"', {"XX000006A"}),
    ('TI="池、池蓋之"', {"XX000006A"}),
    ('TI="、池蓋"', {"XX000006A"}),
    ("模組件", set()),
    ('"組 組件"', {"XX000006A"}),
    ("組件數", set()),
    ("IN=陳明華", {"XX000007B"}),
    ("IN=陳明", {"XX000006A", "XX000007B"}),
    ("IN=明華", {"XX000006A", "XX000007B"}),
    ('IN="陳明; 明華"', {"XX000006A"}),
    ("PA=電池蓋", {"XX000006A"}),
])
def test_terms_where_the_index_alone_would_be_wrong(command, expected):
    assert {hit.number for hit in Collection.of_records(AWKWARD).search(command)} == expected


RANKED = [
    record("R1", "電池模組散熱結構", "一種結構", published="2019-01-01"),
    record("R2", "一種裝置", "具有電池、模組與散熱", published="2018-01-01"),
    record("R3", "電池", "一種裝置", published="2024-01-01"),
    record("R4", "一種裝置", "一種散熱", published="2023-01-01"),
    # The same texts as R3: equal scores.
    record("R6", "電池", "一種裝置", published="2022-01-01"),
    record("R5", "電池", "一種裝置", published="2022-01-01"),
    *(record(f"F{n}", "一種裝置", "一種結構", published="2020-06-01") for n in range(1, 5)),
]


# The order of the hits of each command over RANKED (BM25, the title weighing three times).
RANKING = [
    # Every term in the title, each term once in the abstract, only 電池 in the title (the
    # most common term), one term in the abstract; equal scores newest first, then by number.
    ("電池 OR 模組 OR 散熱", ["R1", "R2", "R3", "R5", "R6", "R4"]),
    ("電池 模組 散熱", ["R1", "R2"]),
    # Without a text term, and with one under NOT only: newest first, then by number.
    ("PD>=2019", ["R3", "R4", "R5", "R6", "F1", "F2", "F3", "F4", "R1"]),
    ("NOT 電池", ["R4", "F1", "F2", "F3", "F4"]),
    # A date adds nothing to the score: R4 and R3 match it, but R1 has 散熱 in its title.
    ("散熱 OR PD>=2023", ["R1", "R4", "R2", "R3"]),
]


@pytest.mark.parametrize("command, order", RANKING)
def test_hits_come_closest_first_by_bm25_with_ties_newest_first(command, order):
    collection = Collection.of_records(RANKED)
    assert [hit.number for hit in collection.search(command)] == order
    first = collection.find(command, 3)
    assert [hit.number for hit in first.hits] == order[:3]
    assert first.total == len(order)


def test_equal_scores_are_listed_newest_first_whatever_order_the_index_holds_them():
    # Records of the same text: every one scores the same for 電池.  Their row ids and the
    # index's own order are the reverse of the tie order, which is the order the index would
    # list equal scores in; one day holds forty of them and thirty have no date, more than the
    # hits read past the end of a list.
    records = [record(f"T{n:03}", "電池", published=f"20{10 + n % 12}-0{1 + n % 3}-01")
               for n in range(60)]
    records += [record(f"D{n:03}", "電池", published="2015-05-05") for n in range(40, 0, -1)]
    records += [record(f"U{n:03}", "電池", published="") for n in range(30, 0, -1)]
    ordered = tie_order(records)
    rows = [record_rows(serial, rec)
            for serial, rec in enumerate(reversed(ordered), start=1)]
    db = connect(":memory:")
    create(db)
    insert(db, rows)
    finish(db)
    index = ranked.create()
    build_index(index, [(row.patent[0], ranked.document(row)) for row in rows],
                heap=50_000_000, threads=1)
    collection = Collection(db, index)
    expected = [rec["number"] for rec in ordered]
    day, undated = expected.index("D001"), expected.index("U001")
    dated = [number for number in expected if not number.startswith("U")]
    cases = {"電池": expected, "NOT 示例": expected, "PD>=2000": dated, "電池 PD>=2000": dated,
             "NOT PD>=2000": expected[undated:]}
    for command, matching in cases.items():
        for limit in (1, 5, 17, day + 1, day + 3, undated + 1, None):
            found = collection.find(command, limit)
            assert [hit.number for hit in found.hits] == matching[:limit], (command, limit)
            assert found.total == len(matching)


# Three words in each of six records, once, twice and four times in each order: the same parts
# in another order, so equal scores, however a sum in single precision rounds them.
PERMUTED = [record(f"P{number}", " ".join(word for word, times in zip(
    ("alpha", "beta", "gamma"), counts, strict=True) for _ in range(times)),
    published=f"2020-01-{10 + number}")
    for number, counts in enumerate(itertools.permutations((1, 2, 4)))] + [
    record(f"F{number}", "filler text here", published="2019-01-01") for number in range(5)]


@pytest.mark.parametrize("command", ["alpha OR beta OR gamma", "gamma OR alpha OR beta",
                                     "TI=alpha TI=beta TI=gamma",
                                     "alpha OR (beta AND PD>=2020) OR gamma"])
def test_records_whose_terms_occur_alike_tie_whatever_the_order_of_the_terms(command):
    collection = Collection.of_records(PERMUTED)
    order = ["P5", "P4", "P3", "P2", "P1", "P0"]
    for limit in (1, 2, 5, None):
        assert [hit.number for hit in collection.find(command, limit).hits] == order[:limit]


@pytest.mark.parametrize("command", [
    "電池", "電池 模組 OR battery", "TX=固態電池 OR PA=公司", "CL=電池 OR DE=模組 OR AG=李",
    "IN=陳明 OR 電 OR batter*", "(電池 AND NOT 模組) OR (solid AND 散熱)",
    "(電池 AND PD>=2020) OR 模組 OR IPC=H01M", "電池 NEAR/5 模組 OR 散熱",
    '"solid state" OR usb充電 OR 方法'])
def test_the_exact_scores_are_those_the_index_ranks_by_within_its_rounding(generated, command):
    # Where the index's single-precision scores cannot tell the order, the hits are scored
    # again: that is only sound if the two agree within the tolerance, for every kind of term,
    # over fields of every length and records without some of them.
    store = generated._store
    tree = parse(command)
    verified = ranked.verify(store.searcher, ranked.inexact_leaves(tree), generated._texts,
                             _matches)
    found = store.searcher.search(ranked.compile_query(tree, verified), 300)
    ids = ranked._ids(store.searcher, found.hits)
    exact = generated._exact(tree, verified)
    again = exact.scores(ids)
    assert len(again) == len(ids) > 20
    for (score, _), row_id in zip(found.hits, ids, strict=True):
        assert abs(again[row_id] - score) <= ranked.tolerance(again[row_id], exact.parts), row_id


def test_a_fault_inside_the_index_library_is_an_error_of_the_search(demo, monkeypatch):
    def top(searcher, query, *_):
        # The library panics on a limit of 0 (a BaseException, not an Exception).
        return searcher.search(query, 0)

    monkeypatch.setattr(ranked, "top", top)
    with pytest.raises(SearchFailed, match=r"^全文索引無法完成檢索："):
        demo.find("電池", 5)


def _deep(depth, leaves):
    """A tree nested `depth` levels deep (alternating NOT and groups) over `leaves` terms."""
    terms = [TextTerm(None, word) for word in ("battery", "電池", "solar", "馬達")]
    node = Or(tuple(terms[i % len(terms)] for i in range(leaves - depth)))
    for level in range(depth):
        extra = TextTerm("TI", "電池模組") if level % 2 else DateRange(
            datetime.date(2015 + level % 8, 1, 1), None)
        node = Not(node) if level % 3 == 0 else And((node, extra)) if level % 2 else Or(
            (extra, node))
    return node


@pytest.mark.parametrize("depth, leaves", [(32, 256), (1, 256), (32, 40)])
def test_the_largest_commands_stay_inside_what_sqlite_takes(demo, depth, leaves):
    tree = _deep(depth, leaves)
    found = demo.find_tree(tree, 5)
    expected = {rec["number"] for rec in DEMO_RECORDS if matches(tree, rec)}
    assert found.total == len(expected)
    assert {hit.number for hit in found.hits} <= expected


def test_index_text_cuts_chinese_into_pairs_and_keeps_words_whole():
    # Each Chinese character starts one token: with the next one, or alone at the end of a run.
    assert index_text(fold("固態電池, Lithium-ion 電 x")) == \
        "固態 態電 電池 池 lithium ion 電 x"
    # Two runs of Chinese with only punctuation or spaces between them are kept apart.
    assert index_text(fold("電池、池蓋 電；x 電")) == "電池 池 | 池蓋 蓋 | 電 x 電"
    # Simplified forms and variants are indexed in their canonical form.
    assert index_text(fold("台湾电池")) == "臺灣 灣電 電池 池"


DATED = [record("D1", "電池", published="1999-12-31"), record("D2", "電池", published="2021-05-01"),
         record("U1", "電池", published="")]


@pytest.mark.parametrize("command, expected", [
    ("PD<2000", {"D1"}),
    ("PD<=2021", {"D1", "D2"}),
    ("PD=:20211231", {"D1", "D2"}),
    ("PD>=1999", {"D1", "D2"}),
    ("PD=1999:", {"D1", "D2"}),
    ("PD=2021", {"D2"}),
    ("電池 PD<2000", {"D1"}),
    ("電池 OR PD<2000", {"D1", "D2", "U1"}),
    # A record without a date is in no range, so it is outside every one.
    ("NOT PD<=2021", {"U1"}),
    ("電池 NOT PD=2021", {"D1", "U1"}),
])
def test_a_record_without_a_publication_date_matches_no_date_test(command, expected):
    found = Collection.of_records(DATED).find(command, None)
    assert {hit.number for hit in found.hits} == expected
    assert found.total == len(expected)


@pytest.mark.parametrize("number", ["\ufeffZZ1A", "ZZ\u200b1A", "\u200eZZ1A\u200f", "ZZ1\u2060A",
                                    "\u202aZZ-1 A\u202c"])
def test_a_number_with_format_characters_is_shown_and_found_without_them(number):
    collection = Collection.of_records([record(number, "電池")])
    for command in ("PN=ZZ1", "PN=ZZ1A", "PN=ZZ1*", "PN=\ufeffZZ1", "PN=Z\u200bZ1A"):
        assert [hit.number for hit in collection.search(command)] == \
            ["ZZ-1 A" if "-" in number else "ZZ1A"], command


def test_a_number_with_format_characters_is_a_duplicate_in_an_import(home, tmp_path):
    source = tmp_path / "mine.csv"
    source.write_text("公告號,名稱\nZZ1A,甲\n\ufeffZZ1A,乙\nZZ\u200b1A,丙\nZZ2\u200eB,丁\n",
                      encoding="utf-8")
    collection, report = open_collection(source, progress=False)
    try:
        assert (report.imported, report.skipped) == (2, [(3, "公告號重複（第 2 行已有）"),
                                                         (4, "公告號重複（第 2 行已有）")])
        assert [hit.number for hit in collection.search("PN=ZZ1 OR PN=ZZ2")] == ["ZZ1A", "ZZ2B"]
        assert [hit.title for hit in collection.search("PN=ZZ1A")] == ["甲"]
    finally:
        collection.close()


@pytest.mark.parametrize("command", ["電池", '"solid state" OR PD>=2024', "NOT 電池"])
def test_a_list_bound_beyond_any_collection_lists_everything(demo, command):
    everything = demo.search(command)
    found = demo.find(command, 10**30)
    assert (found.total, found.hits) == (len(everything), everything)
    assert demo.find(command, 0).hits == []


@pytest.mark.parametrize("number, command, found", [
    ("ZZ12A", "PN=ZZ1*", True),
    ("ZZ1", "PN=ZZ1*", True),
    ("ZZ2A", "PN=ZZ1*", False),
    ("ZZ0A", "PN=ZZ1*", False),
    ("ZZ1\U0010ffffA", "PN=ZZ1\U0010ffff*", True),
    ("ZZ1\U0010fffeA", "PN=ZZ1\U0010ffff*", False),
    ("ZZ1\ud7ffA", "PN=ZZ1\ud7ff*", True),
    ("ZZ1\ue000A", "PN=ZZ1\ud7ff*", False),
])
def test_a_number_prefix_is_a_range_of_the_number_index(number, command, found):
    assert bool(Collection.of_records([record(number, "x")]).search(command)) is found


@pytest.mark.parametrize("number, command, found", [
    ("ZZ900123A", "PN=ZZ900123", True),
    # A kind code of a letter and a digit is left out as a whole.
    ("ZZ900123B1", "PN=ZZ900123", True),
    ("ZZ900123B1", "PN=zz-900123-b1", True),
    ("ZZ900123B1", "PN=ZZ900123B", False),
    ("ZZ900123B12", "PN=ZZ900123B", False),
    ("ZZ900123", "PN=ZZ90012", False),
])
def test_a_number_is_found_with_or_without_its_kind_code(number, command, found):
    assert bool(Collection.of_records([record(number, "x")]).search(command)) is found


@pytest.mark.parametrize("codes, command, found", [
    (["H01M 10/42"], "IPC=H01M", True),
    (["H01M 10/42"], 'IPC="h01m 10/4"', True),
    (["H01M 10/42"], "IPC=H01M10/43", False),
    (["H01", "M10"], "IPC=H01M", False),
    # A code is one token whatever its characters, so no two codes ever read as one.
    (["H01", "\u00adM10"], "IPC=H01\u00adM", False),
    (["H01\u00adM10"], "IPC=H01\u00adM", True),
    (['H0"1'], 'IPC="H0""1"', True),
])
def test_a_classification_is_a_prefix_of_one_code(codes, command, found):
    assert bool(Collection.of_records([record("A1", "x", ipc=codes)]).search(command)) is found
