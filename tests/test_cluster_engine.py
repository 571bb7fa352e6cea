"""The engine over an OpenSearch cluster gives the hits, totals and order of the embedded index.

The same collection files are imported into both engines and the same commands run on both:
the command tables of the query language and of the engine, the property test's generated
commands, and the faults (an import that fails part way, an unreachable cluster, a missing
index).  These need the cluster whose address ZELQ_CLUSTER_URL gives (`.ci/run` starts one with
scripts/cluster.sh) and are skipped without it; the compiler's queries, and what the command
line says when no cluster answers, are checked without one.
"""
import contextlib
import itertools
import json
import math
import os
import secrets
import urllib.error
import urllib.request

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from test_proximity import CASES as PROXIMITY_CASES
from test_proximity import RECORDS as PROXIMITY_RECORDS
from test_query_fields import FIELD_CASES
from test_query_fields import RECORDS as FIELD_RECORDS
from test_query_language import RECORDS
from test_search_engine import (
    AWKWARD,
    DEMO_RECORDS,
    FORMS,
    GENERATED_RECORDS,
    RANKED,
    RANKING,
    _deep,
    commands,
)
from test_similar import PASSAGES, sim

from zelq_host.cli import main
from zelq_host.data.make_patents import make_records
from zelq_host.search.collection import DATA_FILE, Collection
from zelq_host.search.importer import open_collection
from zelq_host.search.opensearch import cluster as cluster_module
from zelq_host.search.opensearch.cluster import (
    Access,
    ClusterCollection,
    ClusterError,
    _statistics,
    current_index,
)
from zelq_host.search.opensearch.dsl import compile_tree, small_automaton
from zelq_host.search.opensearch.loading import ensure_index
from zelq_host.search.records import Found, Patent
from zelq_host.search.scoring import Statistics, stored_length
from zelq_host.search.syntax import TextTerm, parse
from zelq_host.search.text import count_wildcard, fold, index_text

CLUSTER_URL = os.environ.get("ZELQ_CLUSTER_URL", "").rstrip("/")
needs_cluster = pytest.mark.skipif(
    not CLUSTER_URL,
    reason="no cluster: set ZELQ_CLUSTER_URL to the address `scripts/cluster.sh start 3` prints",
)
# A port on which nothing listens: the first one of the range that binds nothing by default.
UNREACHABLE = "http://127.0.0.1:9"


# --- the compiler, without a cluster ------------------------------------------------------------

@pytest.mark.parametrize("command, candidates, checked", [
    ("TI=電池", {"term": {"title": {"value": "電池"}}}, False),
    ("TI=固態電池", {"match_phrase": {"title": {"query": "固態 態電 電池",
                                                "analyzer": "zelq_tokens", "slop": 0}}}, False),
    ("TI=batter*", {"prefix": {"title": {"value": "batter"}}}, False),
    # A lone character after a word: the phrase finds a superset, checked afterwards.
    ("TI=ab電", {"span_near": {"clauses": [
        {"span_term": {"title": {"value": "ab"}}},
        {"span_multi": {"match": {"prefix": {"title": {"value": "電"}}}}}],
        "slop": 0, "in_order": True}}, True),
    ("TI=lithium-ion", {"match_phrase": {"title": {"query": "lithium ion",
                                                   "analyzer": "zelq_tokens", "slop": 0}}}, True),
    # No token at all: every record is a candidate.
    ("TI=%", {"match_all": {}}, True),
    ("NOT TI=%", {"match_all": {}}, True),
    ("IPC=H01M", {"prefix": {"ipc": {"value": "h01m"}}}, False),
    ("PN=ZZ9001*", {"bool": {"should": [{"prefix": {"number_f": {"value": "zz9001"}}},
                                        {"prefix": {"pub_number_f": {"value": "zz9001"}}}],
                             "minimum_should_match": 1}}, False),
    ("PD=:2016", {"range": {"publication_date": {"gt": "", "lte": "2016-12-31"}}}, False),
    ("PD>=2020-06", {"range": {"publication_date": {"gte": "2020-06-01"}}}, False),
    ("IPC=H01M AND NOT PD=2021", {"bool": {"filter": [
        {"prefix": {"ipc": {"value": "h01m"}}},
        {"bool": {"must_not": [{"range": {"publication_date": {"gte": "2021-01-01",
                                                                  "lte": "2021-12-31"}}}]}}]}},
     False),
    # The superset of NOT of a checked term is every record.
    ("IPC=H01M AND NOT TI=a-b", {"prefix": {"ipc": {"value": "h01m"}}}, True),
    ("CL=電池", {"term": {"claims": {"value": "電池"}}}, False),
    ("TX=電", {"bool": {"should": [{"prefix": {field: {"value": "電"}}} for field in
                                   ("title", "abstract", "claims", "description")],
                        "minimum_should_match": 1}}, False),
    ("AG=lee", {"term": {"agent": {"value": "lee"}}}, False),
    ("CPC=Y02E", {"prefix": {"cpc": {"value": "y02e"}}}, False),
    ("LOC=14-02", {"prefix": {"loc": {"value": "14-02"}}}, False),
    ("AN=1111*", {"prefix": {"numbers": {"value": "an:1111"}}}, False),
    ("PR=17123456", {"term": {"numbers": {"value": "pr:17123456"}}}, False),
    # Without its country code, PN= is looked up among the forms of the numbers too.
    ("PN=I812345", {"bool": {"should": [
        *({"term": {field: {"value": "i812345"}}} for field in
          ("number_f", "number_base_f", "pub_number_f", "pub_number_base_f")),
        {"term": {"numbers": {"value": "pn:i812345"}}}], "minimum_should_match": 1}}, False),
    ("PN=TWI812345", {"bool": {"should": [
        {"term": {field: {"value": "twi812345"}}} for field in
        ("number_f", "number_base_f", "pub_number_f", "pub_number_base_f")],
        "minimum_should_match": 1}}, False),
    ("AD=2020", {"range": {"filing_date": {"gte": "2020-01-01", "lte": "2020-12-31"}}}, False),
    ("TY=新型", {"term": {"patent_type": {"value": "新型"}}}, False),
    # An OR of whole tokens of one field, as a SIM= is searched: one terms query per field.
    ("TX=電池 OR TX=battery", {"bool": {"should": [
        {"terms": {field: ["電池", "battery"]}} for field in
        ("title", "abstract", "claims", "description")], "minimum_should_match": 1}}, False),
    ("TI=電池 OR TI=電", {"bool": {"should": [{"term": {"title": {"value": "電池"}}},
                                              {"prefix": {"title": {"value": "電"}}}],
                                  "minimum_should_match": 1}}, False),
    # A proximity pair: both phrases in one of its fields, always checked.
    ("TI=電池 NEAR 固態電池", {"bool": {"filter": [
        {"term": {"title": {"value": "電池"}}},
        {"match_phrase": {"title": {"query": "固態 態電 電池", "analyzer": "zelq_tokens",
                                    "slop": 0}}}]}}, True),
    ("電池 ADJ/2 *ing", {"bool": {"should": [{"term": {"title": {"value": "電池"}}},
                                            {"term": {"abstract": {"value": "電池"}}}],
                                 "minimum_should_match": 1}}, True),
    ("*ion NEAR *ing", {"match_all": {}}, True),
    # A word with wildcards is one whole token, each of its letters escaped: exact.
    ("TI=wom?n", {"wildcard": {"title": {"value": r"\w\o\m?\n"}}}, False),
    ("DE=*charging", {"wildcard": {"description": {"value": r"*\c\h\a\r\g\i\n\g"}}}, False),
    ("TI=ａ*1", {"wildcard": {"title": {"value": r"\a*\1"}}}, False),
    ("TI=wom?n AND TI=a-b", {"bool": {"filter": [
        {"wildcard": {"title": {"value": r"\w\o\m?\n"}}},
        {"match_phrase": {"title": {"query": "a b", "analyzer": "zelq_tokens", "slop": 0}}}]}},
     True),
])
def test_candidates_of_a_command(command, candidates, checked):
    compiled = compile_tree(parse(command))
    assert compiled.query["bool"]["filter"] == [candidates]
    assert compiled.checked is checked


def _either(*queries):
    return {"bool": {"should": list(queries), "minimum_should_match": 1}}


def test_each_positive_term_scores_in_each_field_it_searches_with_its_weight():
    should = compile_tree(parse("電池 OR PA=公司 OR 電 AND NOT 馬達")).query["bool"]["should"]
    # The command's own shape, so that a term counts only where its part of it holds.
    assert should == [_either(
        _either({"term": {"title": {"value": "電池", "boost": 3.0}}},
                {"term": {"abstract": {"value": "電池", "boost": 1.0}}}),
        {"term": {"applicant": {"value": "公司", "boost": 1.0}}},
        {"bool": {"must": [
            # Without statistics: a constant where the prefix matches.
            _either({"constant_score": {"filter": {"prefix": {"title": {"value": "電"}}},
                                        "boost": 3.0}},
                    {"constant_score": {"filter": {"prefix": {"abstract": {"value": "電"}}},
                                        "boost": 1.0}}),
            # A term under NOT only filters.
            {"bool": {"filter": [{"bool": {"must_not": [
                _either({"term": {"title": {"value": "馬達"}}},
                        {"term": {"abstract": {"value": "馬達"}}})]}}]}}]}})]
    # Each field's BM25 by the cluster's scale of it.
    scaled = compile_tree(parse("TX=固態電池"), {"title": 0.5, "claims": 2.0})
    assert scaled.query["bool"]["should"] == [_either(*(
        {"match_phrase": {field: {"query": "固態 態電 電池", "analyzer": "zelq_tokens",
                                  "slop": 0, "boost": boost}}}
        for field, boost in (("title", 1.5), ("abstract", 1.0), ("claims", 2.0),
                             ("description", 1.0))))]
    # Leaves that are not text score nothing; the hits of a checked command are all read and
    # scored by the tool, not by the cluster.
    for command in ("PD=2021 OR IPC=H01M", "TX=固態電池 OR CL=x電", "wom?n AND x電"):
        assert compile_tree(parse(command)).query["bool"]["should"] == [], command


# Four records of four title tokens each on average, the word in one of them: a term once in a
# title of average length scores 3 x idf, idf = ln(1 + 3.5 / 1.5) = ln(10 / 3).
_STATISTICS = Statistics(4, {"title": 16, "abstract": 16},
                         {("title", "模組"): 1, ("title", "電池"): 1, ("title", "馬達"): 0})
_IDF3 = 3 * math.log(10 / 3)


@pytest.mark.parametrize("command, title, abstract, expected", [
    ("電池 OR 模組", "電池模組", "", 2 * _IDF3),
    # A term counts only where its part of the command holds.
    ("(電池 AND 馬達) OR 模組", "電池模組", "", _IDF3),
    ("模組 AND NOT 馬達", "電池模組", "", _IDF3),
    ("(模組 AND NOT 電池) OR PD=2020", "電池模組", "", 0.0),
    # One character: the field's weight wherever it is, however often.
    ("電 OR 模組", "電池模組", "電電", 3 + 1 + _IDF3),
    # A checked term counts in a field only where the text passes its check.
    ("TI=lithium-ion OR 模組", "模組 lithium ion", "", _IDF3),
    # A phrase: the sum of its tokens' idf (here of df 0: ln(1 + 4.5 / 0.5) each).
    ("TI=lithium-ion OR 模組", "模組 lithium-ion", "", 3 * 2 * math.log(10) + _IDF3),
    ("TI=% OR 模組", "模組 x 50%", "", 3 + _IDF3),
    # Written twice, counted twice.
    ("模組 OR 模組", "電池模組", "", 2 * _IDF3),
])
def test_the_score_of_a_hit(command, title, abstract, expected):
    compiled = compile_tree(parse(command))
    # Each probe that is not text matched: here only the date, which the record has.
    matched = {name for leaf, name in compiled.probes.items() if not isinstance(leaf, TextTerm)}
    assert compiled.score(matched, _patent(title, abstract), _STATISTICS) == \
        pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("length, stored", [(0, 0), (40, 40), (41, 40), (42, 42), (100, 96),
                                            (1000, 984)])
def test_a_field_length_is_kept_in_one_byte_as_the_indexes_keep_it(length, stored):
    assert stored_length(length) == stored


def _patent(title, abstract=""):
    return Patent("X1", title, abstract, "", "", "", "", "2020-01-01")


@pytest.mark.parametrize("command, title, matched, expected", [
    # The phrase matched and the expression holds; the phrase matched but the expression not.
    ("TI=lithium-ion", "lithium-ion pack", {"leaf0"}, True),
    ("TI=lithium-ion", "lithium ion pack", {"leaf0"}, False),
    ("NOT TI=lithium-ion", "lithium ion pack", {"leaf0"}, True),
    # The exact leaves are taken from what the cluster reported.
    ("TI=lithium-ion OR IPC=H01M", "other", {"leaf1"}, True),
    ("TI=lithium-ion AND IPC=H01M", "lithium-ion", {"leaf0"}, False),
    ("TI=%", "50% faster", set(), True),
    # A pair has no probe of its own: it is decided on the text alone.
    ("TI=電池 NEAR/1 模組", "電池的模組", set(), True),
    ("TI=電池 NEAR/1 模組", "電池的小模組", set(), False),
    ("TI=模組 ADJ/1 電池", "電池的模組", set(), False),
    ("TI=模組 ADJ/1 電池 OR TI=a-b", "電池的模組 a-b", {"leaf0"}, True),
    ("*ion NEAR/0 *ing", "ion charging", set(), True),
    # A word with wildcards is exact: as the cluster reported it.
    ("TI=wom?n AND TI=%", "two women 50%", {"leaf0"}, True),
    ("TI=wom?n AND TI=%", "two women 50%", set(), False),
])
def test_a_candidate_is_checked_by_the_rules(command, title, matched, expected):
    assert compile_tree(parse(command)).check(matched, _patent(title)) is expected


def test_the_command_line_names_an_unreachable_cluster_without_its_credentials(
        capsys, monkeypatch):
    monkeypatch.setenv("ZELQ_CLUSTER_PASSWORD", "pw-never-shown")
    status = main(["search", "--engine", "opensearch", "--url",
                   "http://someone:url-secret@127.0.0.1:9", "--user", "someone", "電池"])
    out, err = capsys.readouterr()
    assert status == 2
    assert out == ""
    assert err == "無法連線到 OpenSearch 叢集 http://127.0.0.1:9：連線被拒絕（叢集未啟動或埠號錯誤）\n"


@pytest.mark.parametrize("arguments, line", [
    (["search", "--engine", "opensearch", "電池"],
     "使用 --engine opensearch 時必須以 --url 指定叢集的網址"),
    (["search", "--engine", "opensearch", "--url", "ftp://127.0.0.1", "電池"],
     "OpenSearch 叢集的網址無效：ftp://127.0.0.1（應為 https://主機:埠 或 http://主機:埠）"),
    (["search", "--engine", "opensearch", "--url", UNREACHABLE, "--index", "zelq-*", "電池"],
     "索引名稱無效：「zelq-*」（只能用小寫英文字母、數字與 . _ -，且不能以 . _ - 開頭）"),
    (["search", "--engine", "opensearch", "--url", "https://127.0.0.1:9", "--ca-certs",
      "/nonexistent/ca.pem", "電池"],
     "無法連線到 OpenSearch 叢集 https://127.0.0.1:9：找不到憑證機構檔「/nonexistent/ca.pem」"),
    (["import", "--engine", "opensearch", "--url", UNREACHABLE, str(DATA_FILE)],
     "無法連線到 OpenSearch 叢集 http://127.0.0.1:9：連線被拒絕（叢集未啟動或埠號錯誤）"),
])
def test_the_command_line_refuses_what_cannot_reach_a_cluster(capsys, arguments, line):
    assert main(arguments) == 2
    assert capsys.readouterr().err == line + "\n"


# --- against the cluster ------------------------------------------------------------------------

def _call(method, path):
    request = urllib.request.Request(CLUSTER_URL + path, method=method)
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.load(response)


def _indexes_of(alias):
    """The indexes whose names an import for `alias` gives."""
    return sorted(row["index"] for row in _call("GET", f"/_cat/indices/{alias}-*?format=json"))


@pytest.fixture(scope="module")
def aliases():
    """A function giving a new alias name; every index made for one is deleted at the end."""
    made = []

    def new(stem):
        made.append(f"test-{stem}-{secrets.token_hex(4)}")
        return made[-1]

    yield new
    for alias in made:
        with contextlib.suppress(urllib.error.URLError):
            _call("DELETE", f"/{alias}-*")


def _jsonl(path, records):
    path.write_text("".join(json.dumps(rec, ensure_ascii=False) + "\n" for rec in records),
                    encoding="utf-8")
    return path


class Engines:
    """One collection file imported into both engines."""

    def __init__(self, path, alias):
        self.access = Access(CLUSTER_URL, alias)
        self.report = ensure_index(path, self.access, progress=False)
        self.cluster = ClusterCollection(self.access)
        self.embedded, self.embedded_report = open_collection(path, progress=False)

    def assert_same(self, command, count=5):
        everything = self.embedded.find(command, None)
        assert self.cluster.find(command, None) == everything, command
        first = self.cluster.find(command, count)
        assert first.total == everything.total, command
        assert first.hits == everything.hits[:count], command
        return everything


@pytest.fixture(scope="module")
def demo(aliases, tmp_path_factory):
    return Engines(DATA_FILE, aliases("demo"))


@pytest.fixture(scope="module")
def small(aliases, tmp_path_factory):
    """The records of the query language's table and the awkward texts of the engine's."""
    path = tmp_path_factory.mktemp("small") / "small.jsonl"
    return Engines(_jsonl(path, RECORDS + AWKWARD + FORMS), aliases("small"))


@pytest.fixture(scope="module")
def ranked(aliases, tmp_path_factory):
    path = tmp_path_factory.mktemp("ranked") / "ranked.jsonl"
    return Engines(_jsonl(path, RANKED), aliases("ranked"))


@pytest.fixture(scope="module")
def fields(aliases, tmp_path_factory):
    """The records that tell every field code and number form apart."""
    path = tmp_path_factory.mktemp("fields") / "fields.jsonl"
    return Engines(_jsonl(path, FIELD_RECORDS), aliases("fields"))


@pytest.fixture(scope="module")
def proximity(aliases, tmp_path_factory):
    """The records of the proximity table."""
    path = tmp_path_factory.mktemp("proximity") / "proximity.jsonl"
    return Engines(_jsonl(path, PROXIMITY_RECORDS), aliases("near"))


@pytest.fixture(scope="module")
def generated(aliases, tmp_path_factory):
    """Generated records, with the awkward texts, the Simplified and variant forms and the
    numbers as offices write them."""
    path = tmp_path_factory.mktemp("generated") / "generated.jsonl"
    return Engines(_jsonl(path, GENERATED_RECORDS), aliases("gen"))


# The commands of the query language's and the engine's tables, with the ones where the tokens
# alone would be wrong and the verified terms inside NOT and OR.
COMMANDS = [
    "battery", "BATTERY", "ｂａｔｔｅｒｙ", "batter*", "batter", "PA=motor", "電池", "固態電池",
    "電池 模組", "電池 OR battery", "TI=電池 AND NOT PA=示例", "NOT 電池", '"solid state"',
    "「固態電池」", "IPC=H01M", 'IPC="H01M 10/0525"', "IPC=h02j7", "PN=ZZ900123", "PN=ZZ9001*",
    "PN=zz-900007-a", "PN=XX000007", "PN=XX00000*", "PD=2021", "PD=20200101:20231231",
    "PD=2020:", "PD>=2020-06", "PD<20190101", "NOT PD=2021", "(電池 OR 馬達) AND NOT 模組",
    "x電y", "x電", "a電b", "usb充", "b充電", "lithium-ion", "lithium", "ion", "solid-state",
    "o'brien's", "brien", "50%", "charging_mode", "mode", "table_1", "--", '"電 池"', "池模",
    "充電器", "usb", "TI=usb", "AB=usb", "usb充電器a", "器a", "TI=電池蓋", "池蓋",
    'TI="電池、池蓋"', 'TI="池、池蓋之"', 'TI="、池蓋"', "模組件", '"組 組件"', "組件數",
    "IN=陳明華", "IN=陳明", "IN=明華", 'IN="陳明; 明華"', "PA=電池蓋", "NOT lithium-ion",
    "lithium-ion OR PD=2021", "NOT (x電 OR IPC=H02J)", "% OR 電池", "NOT %",
    # The fields of the second table, wildcards, "-word", one character, Simplified forms.
    "CL=電池", "DE=電池 OR TI=電池", "TX=電池", "TX=lithium-ion", "CL=x電", "AG=示例",
    "TX=% OR PD=2021", "batt?ry", "b*y", "*ttery", "TX=?ion", "TI=batt* -lithium",
    "電池 -PA=示例", "電", "池", "NOT 電", "TX=電", "电池", "锂电池", "台灣", "为", "CPC=H01M",
    "LOC=14", "AD=2020", "AD>=109", "TY=發明 OR TY=新型", "NOT TY=設計", "AN=1*", "PN=ZZ*",
]


@needs_cluster
@pytest.mark.parametrize("command", COMMANDS)
def test_commands_give_the_same_hits_totals_and_order_on_both_engines(small, demo, command):
    small.assert_same(command)
    demo.assert_same(command)


@needs_cluster
@pytest.mark.parametrize("command", [command for command, _ in FIELD_CASES])
def test_each_field_and_form_gives_the_same_hits_on_both_engines(fields, command):
    fields.assert_same(command)


def _scored(number, title, abstract="", published="2020-01-01", applicant=""):
    return {"number": number, "title": title, "abstract": abstract, "applicant": applicant,
            "inventors": [], "ipc": [], "filing_date": "2018-01-01", "publication_date": published}


SCORED = [
    _scored("T1", "battery pack", "solar cell", "2021-01-01"),
    _scored("T2", "solar panel", "battery", "2022-01-01"),
    _scored("T3", "battery battery", "", "2019-01-01"),
    _scored("T4", "motor", "battery pack motor", "2023-01-01"),
    _scored("T5", "battery pack", "solar cell", "2021-01-01"),
    _scored("T6", "battery pack", "solar cell", "2024-01-01"),
    _scored("T7", "cooling fan", "fan", "2020-01-01", applicant="battery corp"),
]


@pytest.fixture(scope="module")
def scored(aliases, tmp_path_factory):
    path = tmp_path_factory.mktemp("scored") / "scored.jsonl"
    return Engines(_jsonl(path, SCORED), aliases("scored"))


@needs_cluster
@pytest.mark.parametrize("command, expected", PROXIMITY_CASES)
def test_proximity_pairs_find_the_same_records_on_both_engines(proximity, demo, command,
                                                                 expected):
    found = proximity.assert_same(command)
    assert {hit.number for hit in found.hits} == expected
    demo.assert_same(command)


@needs_cluster
@pytest.mark.parametrize("command, order", [
    # Twice in the title first; then once in the title (three times the weight of the
    # abstract), the newest first and then the lower number; then the shorter abstract.
    ("battery", ["T3", "T6", "T1", "T5", "T2", "T4"]),
    # The applicant weighs one: a common word there, in a long field, comes last.
    ("battery OR PA=battery", ["T3", "T6", "T1", "T5", "T2", "T4", "T7"]),
    # A word found only once weighs more than one found in half the records.
    ("battery OR cooling", ["T7", "T3", "T6", "T1", "T5", "T2", "T4"]),
    # A truncated word scores the field's weight where it matches, whatever its frequency.
    ("batter*", ["T6", "T1", "T5", "T3", "T4", "T2"]),
    # A date adds nothing: the records found by it alone come after, newest first.
    ("motor OR PD>=2022", ["T4", "T6", "T2"]),
    # So does a term under NOT.
    ("battery AND NOT cooling", ["T3", "T6", "T1", "T5", "T2", "T4"]),
    ("PD>=2022", ["T6", "T4", "T2"]),
])
def test_hits_are_ranked_by_bm25_with_the_field_weights(scored, command, order):
    found = scored.assert_same(command, count=3)
    assert [hit.number for hit in found.hits] == order
    # An empty list still counts them all.
    assert scored.cluster.find(command, 0) == Found(len(order), [])


@needs_cluster
@pytest.mark.parametrize("command, order", RANKING)
def test_the_embedded_engines_ranking_table_holds_on_the_cluster(ranked, command, order):
    found = ranked.assert_same(command, count=3)
    assert [hit.number for hit in found.hits] == order


# Three words, in every record of the first six, once, twice and four times in each order: the
# same parts in another order, equal scores however a sum in single precision rounds them.
PERMUTED = [_scored(f"P{number}", " ".join(word for word, times in zip(
    ("alpha", "beta", "gamma"), counts, strict=True) for _ in range(times)),
    published=f"2020-01-{10 + number}")
    for number, counts in enumerate(itertools.permutations((1, 2, 4)))] + [
    _scored(f"F{number}", "filler text here", published="2019-01-01") for number in range(5)]


@needs_cluster
@pytest.mark.parametrize("command", ["alpha OR beta OR gamma", "gamma OR alpha OR beta",
                                     "TI=alpha TI=beta TI=gamma"])
def test_records_whose_terms_occur_alike_tie_whatever_the_order_of_the_terms(
        aliases, tmp_path_factory, monkeypatch, command):
    path = tmp_path_factory.mktemp("permuted") / "permuted.jsonl"
    engines = Engines(_jsonl(path, PERMUTED), aliases("permuted"))
    order = ["P5", "P4", "P3", "P2", "P1", "P0"]
    assert [hit.number for hit in engines.cluster.find(command, None).hits] == order
    assert [hit.number for hit in engines.cluster.find(command, 2).hits] == order[:2]
    # Pages of two: the ties past the first page come without their records, which are read
    # to score them again.
    monkeypatch.setattr(cluster_module, "PAGE", 2)
    for limit in (1, 2, 3):
        assert [hit.number for hit in engines.cluster.find(command, limit).hits] == \
            order[:limit]


@needs_cluster
def test_records_whose_terms_occur_alike_tie_on_both_engines(aliases, tmp_path):
    engines = Engines(_jsonl(tmp_path / "permuted.jsonl", PERMUTED), aliases("permuted"))
    engines.assert_same("gamma OR alpha OR beta")


def _cluster_scores(engines, command):
    """The scores by which the cluster itself sorts the hits of a command, by number."""
    index = _call("GET", f"/{engines.access.index}")
    meta = next(iter(index.values()))["mappings"]["_meta"]
    body = {"query": compile_tree(parse(command), meta["bm25_scales"]).body(),
            "size": 100, "_source": ["shown.number"]}
    request = urllib.request.Request(f"{CLUSTER_URL}/{engines.access.index}/_search",
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as response:
        hits = json.load(response)["hits"]["hits"]
    return {hit["_source"]["shown"]["number"]: hit["_score"] for hit in hits}


# Two of four records hold the word, two have no abstract at all: N = 4, df = 2, and the
# abstracts' average length is 4 tokens over 4 records, so idf = ln 2 and the norm of a length
# of 1 is k1 (1 - b + b) = 1.2, of a length of 3, 1.2 x 2.5 = 3.
AB_RECORDS = [_scored("A1", "one", "battery"), _scored("A2", "two"),
              _scored("A3", "three", "battery battery cell"), _scored("A4", "four")]


@needs_cluster
def test_the_cluster_scores_bm25_over_every_record_as_the_definition_does(aliases, tmp_path):
    engines = Engines(_jsonl(tmp_path / "ab.jsonl", AB_RECORDS), aliases("ab"))
    assert _cluster_scores(engines, "AB=battery") == {
        "A1": pytest.approx(2.2 * math.log(2) / 2.2, rel=1e-6),
        "A3": pytest.approx(2.2 * math.log(2) * 2 / 5, rel=1e-6)}
    # Title three times, a constant for the prefix.
    assert _cluster_scores(engines, "TI=one OR AB=batt*") == {
        "A1": pytest.approx(3 * 2.2 * math.log(1 + 3.5 / 1.5) / (1 + 1.2) + 1, rel=1e-6),
        "A3": pytest.approx(1.0)}


@needs_cluster
@pytest.mark.parametrize("command", ["電池", "電池 模組 OR battery", "TX=固態電池 OR PA=公司",
                                     "CL=電池 OR DE=模組 OR AG=李", "IN=陳 OR 電 OR batter*",
                                     "(電池 AND NOT 模組) OR (solid AND 散熱)"])
def test_the_cluster_scores_a_large_collection_as_the_definition_does(generated, command):
    # Across fields of every length, with and without empty ones: what the cluster sorts by
    # is within its single precision of the score that orders the hits.
    cluster = generated.cluster
    current = current_index(cluster._client, cluster.access.index)
    compiled = compile_tree(parse(command), current[1]["bm25_scales"])
    statistics = _statistics(cluster._client, current[0], current[1], compiled.scorers)
    by_number = {hit.number: compiled.score(set(), hit, statistics)
                 for hit in cluster.find(command, None).hits}
    # The cluster's candidates of a checked term are more than the hits.
    on_cluster = {number: value for number, value in _cluster_scores(generated, command).items()
                  if number in by_number}
    assert on_cluster
    for number, value in on_cluster.items():
        assert value == pytest.approx(by_number[number], rel=1e-5, abs=1e-9), number


# 256 terms of four Chinese characters, each a phrase of three tokens in two columns.
_WORDS = ["固態電池", "鋰離子電", "散熱模組", "太陽能板"]
LARGEST_CHINESE = " OR ".join(_WORDS[i % 4] + chr(0x4E00 + i) for i in range(256))


@needs_cluster
def test_the_largest_command_of_chinese_terms_is_answered_and_a_larger_query_is_refused(demo):
    demo.assert_same(LARGEST_CHINESE)
    # Checked terms too: their named queries cost no clause.
    demo.assert_same(" OR ".join(f"a-b{i} OR {_WORDS[i % 4]}" for i in range(128)))
    # The last token of a prefix phrase expands over the terms of the field that start with it:
    # past the cluster's clause limit, one line.
    with pytest.raises(ClusterError) as refused:
        demo.cluster.find(" OR ".join(f"a{i}電" for i in range(256)), 5)
    assert str(refused.value) == (f"OpenSearch 叢集 {CLUSTER_URL} 無法執行這個檢索指令：檢索詞太多，"
                                  f"超過叢集的子句上限（indices.query.bool.max_clause_count）")


@needs_cluster
@pytest.mark.parametrize("field", ["", "TX="])
def test_the_largest_command_of_proximity_pairs_is_answered(demo, field):
    # 128 pairs, 256 terms: a pair costs the clauses of its candidates only.
    command = " OR ".join(f"{field}{_WORDS[i % 4]} NEAR/{i % 101} {('電池', '模組', '散熱')[i % 3]}"
                          for i in range(128))
    expected = demo.embedded.find(command, 5)
    assert expected.total > 0
    assert demo.cluster.find(command, 5) == expected


@needs_cluster
@pytest.mark.parametrize("depth, leaves", [(32, 256), (1, 256), (32, 40)])
def test_the_largest_commands_stay_inside_what_the_cluster_takes(demo, depth, leaves):
    tree = _deep(depth, leaves)
    expected = demo.embedded.find_tree(tree, None)
    assert demo.cluster.find_tree(tree, None) == expected


PROPERTY = settings(max_examples=25, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])


@needs_cluster
@PROPERTY
@given(data=st.data())
def test_generated_commands_agree_on_the_demo_set(demo, data):
    command = data.draw(commands(DEMO_RECORDS))
    try:
        parse(command)
    except ValueError:
        return
    demo.assert_same(command)


@needs_cluster
@PROPERTY
@given(data=st.data())
def test_generated_commands_agree_on_a_generated_collection(generated, data):
    command = data.draw(commands(GENERATED_RECORDS))
    try:
        parse(command)
    except ValueError:
        return
    generated.assert_same(command)


# Words that a wildcard finds as a whole token or not: joined by signs that are not letters
# ("_", "-", "'"), beside Chinese, in forms that fold (full width, ß, a ligature), with accents
# and digits; the same letters inside longer words.
WILDCARD_RECORDS = [
    _scored("W1", "Supercharging station", "charging_mode of the CAFÉ"),
    _scored("W2", "ｃｈａｒｇｉｎｇ dock", "usb充電 charging-station", "2021-01-01"),
    _scored("W3", "Straße 2x4 colour", "ﬁlter naïve o'brien's", "2022-01-01"),
    _scored("W4", "discharging women", "colr", "2019-01-01"),
    _scored("W5", "電池", "", "2018-01-01"),
    _scored("W6", "womankind", "chargingstation cafés", "2017-01-01"),
]


@pytest.fixture(scope="module")
def wildcards(aliases, tmp_path_factory):
    path = tmp_path_factory.mktemp("wildcards") / "wildcards.jsonl"
    return Engines(_jsonl(path, WILDCARD_RECORDS), aliases("wild"))


@needs_cluster
@pytest.mark.parametrize("command", [
    "*charging", "charg?ng", "*charging*", "charging*station", "*mode", "caf?", "c*é",
    "stra*e", "stras?e", "2?4", "?x?", "fi*r", "ﬁ?ter", "na?ve", "o?brien", "brien?", "usb?",
    "wom?n", "wom*n", "colo*r", "col*r", "TI=*ing AND NOT AB=*ing", "NOT *charging",
    "*charging OR lithium-ion", "AB=c*station OR PD=2019", "(*ing OR 充電) AND NOT c?f?",
])
def test_a_word_with_wildcards_finds_whole_words_on_both_engines(wildcards, command):
    compiled = compile_tree(parse(command))
    # Answered by the index alone, unless a term of another kind needs a check.
    assert compiled.checked is ("-" in command)
    wildcards.assert_same(command)


@pytest.mark.parametrize("needle, small", [
    ("colo*r", True), ("*charging*", True), ("*a*?" * 8, True), ("*a" + "?" * 8, True),
    # A letter far from the end after "*": the automaton doubles with each "?".
    ("*a" + "?" * 9, False), ("*é" + "?" * 20, False), ("x*a" + "?" * 9 + "*", False),
])
def test_a_word_whose_automaton_is_too_large_for_the_cluster_is_checked(needle, small):
    assert small_automaton(needle) is small
    assert compile_tree(parse(needle)).checked is not small


_FAR_C = "*c" + "?" * 14
FAR_CASES = [
    (_FAR_C, {"W6"}),
    (f"{_FAR_C} OR wom?n", {"W4", "W6"}),
    (f"NOT {_FAR_C}", {"W1", "W2", "W3", "W4", "W5"}),
    (f"{_FAR_C} NEAR/3 caf*", {"W6"}),
    (f"{_FAR_C} ADJ womankind", set()),
]


def test_the_rule_itself_tells_the_hits_of_a_word_with_a_large_automaton():
    # "chargingstation" has its c fourteen letters before the end.
    assert {record["number"] for record in WILDCARD_RECORDS
            if any(count_wildcard(fold(record[field]), _FAR_C)
                   for field in ("title", "abstract"))} == {"W6"}


@pytest.mark.parametrize("command, found", FAR_CASES)
def test_the_embedded_engine_finds_a_word_too_large_for_its_automaton_in_its_dictionary(
        command, found):
    # The index refuses such an automaton (a limit of states of its own): the words of the
    # term dictionary that the word matches whole are looked up instead.
    found_here = Collection.of_records(WILDCARD_RECORDS).find(command, None)
    assert {hit.number for hit in found_here.hits} == found
    assert found_here.total == len(found)


@needs_cluster
@pytest.mark.parametrize("command, found", FAR_CASES)
def test_a_word_checked_for_its_large_automaton_finds_whole_words(wildcards, command, found):
    assert compile_tree(parse(command)).checked
    wildcards.assert_same(command)
    assert {hit.number for hit in wildcards.cluster.find(command, None).hits} == found


@needs_cluster
@pytest.mark.parametrize("command", ["batter*", "battery", "battery OR PA=battery", "PD>=2020"])
def test_hits_read_past_the_cut_across_pages_keep_their_total_and_order(
        scored, monkeypatch, command):
    # Pages of two: the first holds the list of one, the ties past the cut come in the next.
    monkeypatch.setattr(cluster_module, "PAGE", 2)
    scored.assert_same(command, count=1)


def _open_scrolls():
    with urllib.request.urlopen(f"{CLUSTER_URL}/_nodes/stats/indices/search") as answer:
        nodes = json.load(answer)["nodes"].values()
    return sum(node["indices"]["search"]["scroll_current"] for node in nodes)


@needs_cluster
@pytest.mark.parametrize("command", [
    '"solid state"', "lithium-ion", "NOT lithium-ion", "% OR 電池", "x電 OR PD=2021",
    "TX=lithium-ion AND NOT PD=2021",
])
def test_the_candidates_of_a_checked_command_are_read_across_pages(
        small, monkeypatch, command):
    monkeypatch.setattr(cluster_module, "SCAN_PAGE", 2)
    assert compile_tree(parse(command)).checked
    small.assert_same(command, count=3)
    # The pass over the candidates leaves nothing open on the cluster.
    assert _open_scrolls() == 0


@needs_cluster
def test_an_import_tells_its_bad_rows_as_the_embedded_import_does_and_is_reused(
        aliases, tmp_path):
    good = {"number": "B1", "title": "電池", "publication_date": "2020-01-01"}
    path = tmp_path / "bad.jsonl"
    path.write_text("\n".join([json.dumps(good, ensure_ascii=False), "{not json",
                               json.dumps({**good, "title": "又一個"}, ensure_ascii=False),
                               json.dumps({"title": "無號碼"}, ensure_ascii=False),
                               json.dumps({**good, "number": "B2", "publication_date": "明天"},
                                          ensure_ascii=False)]) + "\n", encoding="utf-8")
    engines = Engines(path, aliases("bad"))
    cluster, embedded = engines.report, engines.embedded_report
    assert (cluster.imported, cluster.skipped, cluster.notes) == (
        embedded.imported, embedded.skipped, embedded.notes)
    assert cluster.imported == 2
    assert [line for line, _ in cluster.skipped] == [2, 3, 4]
    assert cluster.summary().splitlines()[:-1] == embedded.summary().splitlines()[:-1]
    # The same log, but for the seconds it took.
    logs = [report.log.read_text(encoding="utf-8").splitlines() for report in (cluster, embedded)]
    assert [log[:5] + log[6:] for log in logs[:1]] == [log[:5] + log[6:] for log in logs[1:]]
    assert logs[0][5].startswith("seconds: ")
    engines.assert_same("電池")
    again = ensure_index(path, engines.access, progress=False)
    assert again.reused and again.imported == 2
    assert len(_indexes_of(engines.access.index)) == 1


@needs_cluster
def test_an_import_that_fails_part_way_leaves_the_previous_index_searchable(aliases, tmp_path):
    alias = aliases("keep")
    access = Access(CLUSTER_URL, alias)
    first = _jsonl(tmp_path / "first.jsonl", RECORDS)
    ensure_index(first, access, progress=False)
    before = _indexes_of(alias)
    # A word longer than the cluster takes as one term, after many records that went in.
    records = make_records(seed=5, count=1200)
    records[1100] = {**records[1100], "title": "a" * 40000}
    second = _jsonl(tmp_path / "second.jsonl", records)
    with pytest.raises(ClusterError) as failed:
        ensure_index(second, access, progress=False)
    assert str(failed.value).startswith(f"OpenSearch 叢集 {CLUSTER_URL} 拒絕了第 1101 行的專利資料")
    assert _indexes_of(alias) == before
    cluster = ClusterCollection(access)
    embedded, _ = open_collection(first, progress=False)
    assert cluster.find("battery OR 電池", None) == embedded.find("battery OR 電池", None)
    assert len(cluster) == len(RECORDS)


@needs_cluster
def test_a_missing_index_is_one_line_naming_the_cluster(capsys):
    status = main(["search", "--engine", "opensearch", "--url", CLUSTER_URL, "--index",
                   "test-never-imported", "電池"])
    assert status == 2
    assert capsys.readouterr().err == (f"OpenSearch 叢集 {CLUSTER_URL} 上沒有索引"
                                       f"「test-never-imported」（請先以 import --engine opensearch 匯入）\n")


@needs_cluster
def test_an_index_of_an_older_layout_is_not_searched_but_imported_again(aliases, tmp_path):
    alias = aliases("old")
    path = _jsonl(tmp_path / "old.jsonl", AB_RECORDS)
    ensure_index(path, Access(CLUSTER_URL, alias), progress=False)
    # The layout before the scores: no field statistics in its `_meta`.
    request = urllib.request.Request(
        f"{CLUSTER_URL}/{alias}/_mapping", method="PUT",
        data=json.dumps({"_meta": {"schema": 2}}).encode(),
        headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request, timeout=60).close()
    with pytest.raises(ClusterError) as refused:
        ClusterCollection(Access(CLUSTER_URL, alias)).find("battery", 5)
    assert str(refused.value) == (f"OpenSearch 叢集 {CLUSTER_URL} 上的索引「{alias}」是舊版格式，"
                                  f"請以 import --engine opensearch 重新匯入")
    assert not ensure_index(path, Access(CLUSTER_URL, alias), progress=False).reused
    assert ClusterCollection(Access(CLUSTER_URL, alias)).find("battery", 5).total == 2


@needs_cluster
def test_the_command_line_imports_and_searches_the_cluster(aliases, tmp_path, capsys):
    alias = aliases("cli")
    path = _jsonl(tmp_path / "cli.jsonl", RECORDS)
    cluster = ["--engine", "opensearch", "--url", CLUSTER_URL, "--index", alias]
    assert main(["import", str(path), *cluster]) == 0
    assert capsys.readouterr().out.startswith(f"匯入完成：{path}，匯入 {len(RECORDS)} 筆，略過 0 筆")
    assert main(["search", *cluster, "--json", "batter*"]) == 0
    on_cluster = json.loads(capsys.readouterr().out)
    assert main(["search", "--collection", str(path), "--json", "batter*"]) == 0
    assert on_cluster == json.loads(capsys.readouterr().out)
    assert on_cluster["found"] == 2


# Own abstracts, passages of several kinds, and SIM= beside other conditions and under NOT.
SIMILAR_COMMANDS = [
    *(sim(rec["abstract"]) for rec in DEMO_RECORDS[::60]),
    *(sim(passage) for passage in PASSAGES),
    f"{sim(PASSAGES[1])} AND PD>=2021 AND NOT PA=示例",
    f"NOT {sim(PASSAGES[1])}",
    f"{sim(PASSAGES[0])} OR TI=馬達",
    f"{sim(PASSAGES[2])} AND NOT TI=充電器",
    f"{sim(PASSAGES[2])} {sim(PASSAGES[3])}",
]


@needs_cluster
@pytest.mark.parametrize("command", SIMILAR_COMMANDS)
def test_sim_gives_the_same_hits_totals_and_order_on_both_engines(small, demo, command):
    small.assert_same(command, count=10)
    demo.assert_same(command, count=10)


@needs_cluster
def test_sim_agrees_on_a_generated_collection(generated):
    for command in SIMILAR_COMMANDS[5:]:
        found = generated.assert_same(command, count=10)
        assert found.total > 0, command


@needs_cluster
def test_both_engines_count_the_tokens_of_a_passage_alike(demo):
    # More tokens than one request of the cluster counts.
    tokens = sorted({token for rec in DEMO_RECORDS for token in
                     index_text(fold(rec["abstract"] + rec["description"])).split()})
    assert len(tokens) > 300
    counts = demo.cluster.frequencies([*tokens, "沒有這個"])
    assert counts == demo.embedded.frequencies([*tokens, "沒有這個"])
    # Every abstract in Chinese begins with 本發明, every one in English says "is disclosed".
    assert (counts[-1], counts[tokens.index("本發")], counts[tokens.index("disclosed")]) == \
        (0, 179, 121)


@needs_cluster
def test_the_most_sim_passages_a_command_holds_are_answered_by_the_cluster(demo):
    # Ten passages of 24 terms each: one terms query per field for each, beside the scores.
    command = " OR ".join(sim(rec["abstract"]) for rec in DEMO_RECORDS[:10])
    found = demo.assert_same(command, count=10)
    assert found.total == len(DEMO_RECORDS)
