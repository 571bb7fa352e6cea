"""SIM="…": the passage's terms, chosen by the rule of `similar`, find the records most like it.

The rule is evaluated here in plain Python over the records (their index tokens per field) and
compared with the records the engine lists (in the order of BM25 over the chosen terms); a
record's own abstract lists that record first;
SIM= combines with the other conditions as a filter; the forms that cannot be searched are
refused with their reason.
"""
import json
import math

import pytest
from test_search_engine import DEMO_RECORDS, GENERATED_RECORDS, _visible, matches, record

from zelq_host.cli import main
from zelq_host.search.collection import Collection
from zelq_host.search.importer import open_collection
from zelq_host.search.similar import Chosen, choose
from zelq_host.search.syntax import QueryError, Similar, parse
from zelq_host.search.text import fold, index_text

TEXT_FIELDS = ("title", "abstract", "claims", "description")


@pytest.fixture(scope="module")
def demo():
    return Collection.of_records(DEMO_RECORDS)


@pytest.fixture(scope="module")
def generated():
    return Collection.of_records(GENERATED_RECORDS)


def sim(passage):
    return 'SIM="' + passage.replace('"', '""') + '"'


# --- the rule, in plain Python ------------------------------------------------------------------

class Reference:
    """The records' tokens per text field, and what the rule makes of a passage over them."""

    def __init__(self, records):
        # In the order of ties: newest publication first (none last), then the lower number.
        by_number = sorted(records, key=lambda rec: _visible(rec["number"]))
        self.records = sorted(by_number, key=lambda rec: rec["publication_date"], reverse=True)
        self.fields = [{field: set(index_text(fold(rec.get(field, ""))).split())
                        for field in TEXT_FIELDS} for rec in self.records]
        self.held = [set().union(*fields.values()) for fields in self.fields]

    def frequency(self, token):
        return max(sum(token in fields[field] for fields in self.fields) for field in TEXT_FIELDS)

    def chosen(self, passage):
        tokens = [token for token in index_text(fold(passage)).split()
                  if len(token) > 1 and token != "|"]
        n = len(self.records)
        df = {token: self.frequency(token) for token in set(tokens)}
        usable = [t for t in df if 0 < df[t] <= n / 2] or [t for t in df if df[t]] or list(df)
        idf = {t: math.log(1 + (n - df[t] + 0.5) / (df[t] + 0.5)) for t in usable}
        best = sorted(usable, key=lambda t: (-tokens.count(t) * idf[t], t))[:24]
        return {token: round(1000 * idf[token]) for token in best}

    def ranked(self, passage, keep=lambda rec: True):
        """The numbers of the hits, most similar first, then newest, then lower number."""
        weights = self.chosen(passage)
        hits = []
        for tie, (rec, held) in enumerate(zip(self.records, self.held, strict=True)):
            score = sum(weight for token, weight in weights.items() if token in held)
            if held & weights.keys() and keep(rec):
                hits.append((-score, tie, _visible(rec["number"])))
        return [number for *_, number in sorted(hits)]


def _tokens(text):
    return {token for token in index_text(fold(text)).split() if len(token) > 1 and token != "|"}


def _numbers(found):
    return [hit.number for hit in found.hits]


# --- choosing the terms -------------------------------------------------------------------------

def test_the_terms_are_the_most_distinctive_tokens_by_count_and_idf():
    frequencies = {"固態": 2, "態電": 2, "電池": 40, "池模": 1, "模組": 30, "module": 0,
                   "ab": 60}
    asked = []

    def given(tokens):
        asked.append(list(tokens))
        return [frequencies[token] for token in tokens]

    chosen = choose(fold("固態電池模組, 固態電池 MODULE ab x 電"), given, 100)
    # Each token asked for once; one character and boundaries never.
    assert asked == [["ab", "module", "固態", "態電", "模組", "池模", "電池"]]
    # Twice at idf 3.70 is ahead of once at 4.21, and twice at 0.91 of once at 1.20; "ab" is in
    # more than half of the records, "module" in none: both left out.
    assert chosen == [Chosen("固態", 3699), Chosen("態電", 3699), Chosen("池模", 4210),
                      Chosen("電池", 914), Chosen("模組", 1197)]


@pytest.mark.parametrize("frequencies, expected", [
    # Only common tokens: they are taken all the same, best first.
    ({"ab": 3, "cd": 4}, ["ab", "cd"]),
    # Nothing in the collection: the tokens are still the terms, and find nothing.
    ({"ab": 0, "cd": 0}, ["ab", "cd"]),
    # Equal scores: by the token.
    ({"ab": 1, "cd": 1}, ["ab", "cd"]),
])
def test_the_terms_when_nothing_is_distinctive(frequencies, expected):
    chosen = choose("cd ab", lambda tokens: [frequencies[t] for t in tokens], 4)
    assert [term.token for term in chosen] == expected


def test_at_most_24_terms_are_chosen():
    words = [f"w{i:02d}" for i in range(40)]
    chosen = choose(" ".join(words), lambda tokens: [1] * len(tokens), 100)
    assert [term.token for term in chosen] == words[:24]


# --- the command language -----------------------------------------------------------------------

def test_a_passage_is_folded_and_its_white_space_made_single():
    assert parse('SIM="一種ＵＳＢ\t充電器，\n包含电池"') == Similar("一種usb 充電器, 包含電池")
    assert parse("sim=「固態電池」") == parse("SIM=固態电池") == Similar("固態電池")


@pytest.mark.parametrize("command, position, reason", [
    ("SIM=", 4, 'SIM= 後面要接一段用引號括起的文字，例如 SIM="一種電池模組…"'),
    ("SIM=(電池 模組)", 4, 'SIM= 後面要接一段用引號括起的文字，例如 SIM="一種電池模組…"'),
    ('SIM=""', 4, "SIM= 的文字裡沒有可比對的詞：至少要有兩個相連的中文字，或兩個字母以上的英文字"),
    ('電池 AND SIM="電、池 a 1"', 11,
     "SIM= 的文字裡沒有可比對的詞：至少要有兩個相連的中文字，或兩個字母以上的英文字"),
    ("SIM>=電池", 3, "只有 PD 與 AD 可以用「>=」比較"),
    # Each SIM= counts as the 24 terms it is searched by.
    (" ".join(["SIM=電池"] * 10) + " SIM=電池 電池", 74, "檢索詞太多：最多 256 個"),
    (" ".join(["SIM=電池"] * 10) + " " + " ".join(["a"] * 17), 102, "檢索詞太多：最多 256 個"),
])
def test_forms_of_sim_that_are_refused(command, position, reason):
    with pytest.raises(QueryError) as refused:
        parse(command)
    assert (refused.value.position, refused.value.reason) == (position, reason)


def test_a_passage_as_long_as_a_command_may_be_is_searched(demo):
    passage = "".join(rec["abstract"] for rec in DEMO_RECORDS)[:3994]
    assert demo.find(sim(passage), 5).total > 0
    with pytest.raises(QueryError):
        parse(sim(passage + "多"))


# --- the hits -----------------------------------------------------------------------------------

def test_a_records_own_abstract_lists_it_first_in_the_demo_set(demo):
    for rec in DEMO_RECORDS:
        assert _numbers(demo.find(sim(rec["abstract"]), 1)) == [rec["number"]], rec["number"]


def test_a_records_own_abstract_lists_it_first_in_a_generated_collection(generated):
    reference = Reference(GENERATED_RECORDS)
    sample = 0
    for rec in GENERATED_RECORDS[::23]:
        own = _tokens(rec["abstract"])
        # Where another record holds every token of the abstract, the two tie and the newer
        # one comes first: those are left out of the sample.
        if not own or sum(own <= held for held in reference.held) > 1:
            continue
        sample += 1
        first = _numbers(generated.find(sim(rec["abstract"]), 1))
        assert first == [_visible(rec["number"])], rec["number"]
    assert sample > 100


PASSAGES = [
    DEMO_RECORDS[7]["abstract"] + DEMO_RECORDS[8]["claims"],
    "A flexible solar cell comprising a heat sink; the heat sink detects temperature changes.",
    "鋰電池的ＵＳＢ充電器，以USB充電。台湾积体电路的电池盖 wireless charging coil",
    "電池、池蓋之結構",
]


@pytest.mark.parametrize("passage", PASSAGES)
def test_the_hits_are_those_of_the_rule_and_the_first_ones_those_of_the_whole_list(generated,
                                                                                   passage):
    # The order is BM25 over the chosen terms (see `ranked`), as for every other term.
    expected = Reference(GENERATED_RECORDS).ranked(passage)
    found = generated.find(sim(passage), None)
    assert (found.total, sorted(_numbers(found))) == (len(expected), sorted(expected))
    first = generated.find(sim(passage), 7)
    assert (first.total, _numbers(first)) == (len(expected), _numbers(found)[:7])


@pytest.mark.parametrize("rest", [
    "AND PD>=2021 AND NOT PA=示例",
    "AND (TY=發明 OR IPC=H02J) AND NOT AB=\"connector\"",
    "PD=2019:2020",
])
def test_sim_combines_with_other_conditions_as_a_filter(generated, rest):
    passage = PASSAGES[1]
    tree = parse(f"{sim(passage)} {rest}")
    condition = tree.operands[1] if len(tree.operands) == 2 else type(tree)(tree.operands[1:])
    expected = Reference(GENERATED_RECORDS).ranked(passage, lambda rec: matches(condition, rec))
    found = generated.find(f"{sim(passage)} {rest}", None)
    assert (found.total, sorted(_numbers(found))) == (len(expected), sorted(expected))
    # A filter adds nothing to the score: the hits keep the order they have without it.
    unfiltered = _numbers(generated.find(sim(passage), None))
    assert _numbers(found) == [number for number in unfiltered if number in set(expected)]
    assert 0 < found.total < generated.find(sim(passage), 0).total


def test_not_sim_lists_the_records_that_share_none_of_the_terms_in_the_usual_order(generated):
    passage = PASSAGES[1]
    similar = set(Reference(GENERATED_RECORDS).ranked(passage))
    found = generated.find(f"NOT {sim(passage)}", None)
    assert {hit.number for hit in found.hits} == \
        {_visible(rec["number"]) for rec in GENERATED_RECORDS} - similar
    # No term of a SIM= under NOT ranks: the newest first.
    dates = [hit.publication_date for hit in found.hits]
    assert dates == sorted(dates, reverse=True)


def test_sim_beside_other_terms_finds_the_records_of_either(generated):
    passage = PASSAGES[1]
    ranked = Reference(GENERATED_RECORDS).ranked(passage)
    found = generated.find(f"{sim(passage)} OR TI=馬達", None)
    motors = [hit.number for hit in found.hits if "馬達" in hit.title and hit.number not in ranked]
    assert sorted(_numbers(found)) == sorted(ranked + motors)
    assert motors


def test_sim_on_an_index_file_opened_for_reading_only(home, tmp_path):
    records = [record("A1", "固態電池模組", "一種固態電池模組"), record("A2", "電池蓋", "電池的蓋子"),
               record("A3", "馬達", "一種馬達控制器")]
    path = tmp_path / "mine.jsonl"
    path.write_text("".join(json.dumps(rec, ensure_ascii=False) + "\n" for rec in records),
                    encoding="utf-8")
    collection, _ = open_collection(path, progress=False)
    try:
        found = collection.find(sim("固態電池的模組"), None)
        assert (found.total, _numbers(found)) == (2, ["A1", "A2"])
        assert collection.frequencies(["電池", "馬達", "模組", "沒有"]) == [2, 1, 1, 0]
    finally:
        collection.close()


def test_a_token_counts_in_the_text_field_that_holds_it_most(generated):
    reference = Reference(GENERATED_RECORDS)
    tokens = ["電池", "battery", "casey", "連接", "殼體", "lithium", "示例", "沒有的詞"]
    expected = [reference.frequency(token) for token in tokens]
    assert generated.frequencies(tokens) == expected
    # Applicants and inventors are no text of TX=.
    assert expected[2] == expected[6] == expected[7] == 0
    assert min(expected[:2] + expected[3:6]) > 0


def test_the_command_line_lists_the_demo_records_most_like_a_passage(home, capsys):
    command = 'SIM="本發明提供一種輕量化太陽能電池的檢測裝置" AND NOT PA=示例'
    assert main(["search", "--count", "3", command]) == 0
    assert capsys.readouterr().out == ("ZZ900243B  輕量化太陽能電池的檢測裝置\n"
                                       "ZZ900106A  輕量化太陽能電池的檢測裝置\n"
                                       "ZZ900069B  低功耗太陽能電池的檢測裝置\n")
