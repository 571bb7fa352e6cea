"""Terms of one Chinese character, and Traditional, Simplified and variant forms compared as one,
over a small collection written for them; the text shown stays as the records gave it."""
import re

import pytest

from zelq_host.jobfiles.marking import marked_spans
from zelq_host.search.collection import Collection
from zelq_host.search.records import as_record
from zelq_host.search.syntax import parse
from zelq_host.search.text import (
    CJK_RE,
    END,
    FOLD_TABLE,
    OTHER,
    PIECE_RE,
    WORD_GAP,
    WORD_SEPARATOR,
    WORD_SPACE,
    fold,
    index_forms,
    index_text,
)


def word_text(folded_text):
    """The words form of `index_forms` cut on its own, as plainly as the rule reads."""
    parts = PIECE_RE.split(re.sub(r"\s+", WORD_SPACE, folded_text))
    tokens = []
    after_word = True
    for at in range(1, len(parts) - 1, 3):
        if (word := parts[at]) is not None:
            tokens.append(word + WORD_GAP + parts[at - 1])
            after_word = True
        elif after_word:
            tokens.append(OTHER + parts[at - 1])
            after_word = False
    if not any(WORD_GAP in token for token in tokens):
        # A text without a word holds none: no term of words is found in it.
        return ""
    tokens.append(END + parts[-1])
    return WORD_SEPARATOR.join(tokens)


def record(number, title, abstract, applicant, inventors):
    return {"number": number, "title": title, "abstract": abstract, "applicant": applicant,
            "inventors": inventors, "ipc": ["H01M 10/00"], "filing_date": "2018-01-01",
            "publication_date": "2020-01-01"}


RECORDS = [
    record("F1", "鋰電池模組", "以矽為負極", "臺灣積體電路製造股份有限公司", ["蔡明華"]),
    # Simplified text, and 台 for 臺.
    record("F2", "锂离子电池的冷却", "铝制外壳", "台灣積體電路製造股份有限公司", ["王小蔡"]),
    # A character alone at the end of a run, after punctuation.
    record("F3", "太陽能板", "鋁框；矽", "台积电", ["林一"]),
    # 颱 and 檯 are Traditional forms of their own, not 臺.
    record("F4", "颱風預警", "檯燈", "範例公司", ["蔡"]),
    # 為 (Taiwan), 爲 (OpenCC's standard form) and 为 (Simplified) are one character.
    record("F5", "為電池充電", "作爲電源", "示例公司", ["陳測試"]),
]


@pytest.fixture(scope="module")
def collection():
    return Collection.of_records(RECORDS)


@pytest.mark.parametrize("command, expected", [
    # One character, wherever it stands in a run: first, inside, last, alone.
    ("鋰", {"F1", "F2"}),
    ("矽", {"F1", "F3"}),
    ("鋁", {"F2", "F3"}),
    ("IN=蔡", {"F1", "F2", "F4"}),
    ("TI=蔡", set()),
    ("AB=燈", {"F4"}),
    ("NOT 鋰", {"F3", "F4", "F5"}),
    ("鋰 OR 鋁", {"F1", "F2", "F3"}),
    ("鋰 矽", {"F1"}),
    ("IN=蔡 NOT 鋰", {"F4"}),
    # Never across two runs, even beside a single character.
    ("框矽", set()),
    ('AB="框；矽"', {"F3"}),
    # Simplified and Traditional, both ways.
    ("锂", {"F1", "F2"}),
    ("铝", {"F2", "F3"}),
    ("电池", {"F1", "F2", "F5"}),
    ("電池", {"F1", "F2", "F5"}),
    ("離子", {"F2"}),
    ("TI=冷卻", {"F2"}),
    ("PA=台积电", {"F3"}),
    ("PA=臺積電", {"F3"}),
    # 臺 and 台, both ways; 颱 and 檯 stay apart.
    ("PA=臺灣積體電路", {"F1", "F2"}),
    ("PA=台灣積體電路", {"F1", "F2"}),
    ("PA=台湾积体电路", {"F1", "F2"}),
    ("PA=台", {"F1", "F2", "F3"}),
    ("PA=臺", {"F1", "F2", "F3"}),
    ("台", set()),
    ("颱", {"F4"}),
    ("AB=檯燈", {"F4"}),
    ("AB=台燈", set()),
    # Taiwan variants.
    ("為", {"F1", "F5"}),
    ("为", {"F1", "F5"}),
    ("爲", {"F1", "F5"}),
    ("作为电源", {"F5"}),
])
def test_commands_find_these_records(collection, command, expected):
    found = collection.find(command, None)
    assert {hit.number for hit in found.hits} == expected
    assert found.total == len(expected)


def test_the_text_shown_is_the_text_imported(collection):
    found = collection.find("电池 OR PA=台", None)
    assert {hit.number for hit in found.hits} == {"F1", "F2", "F3", "F5"}
    for hit in found.hits:
        original = next(rec for rec in RECORDS if rec["number"] == hit.number)
        shown = as_record(hit)
        assert {key: shown[key] for key in original} == original


def test_folding_is_one_character_for_one_and_settles_at_once():
    assert len(FOLD_TABLE) > 3000
    chars = "".join(map(chr, FOLD_TABLE))
    folded = fold(chars)
    assert len(folded) == len(chars)
    assert fold(folded) == folded
    # Chinese on both sides, so that the index cuts the text where it did before folding.
    assert all(CJK_RE.fullmatch(char) for char in chars + folded)
    assert index_text(fold("台湾电池、為")) == "臺灣 灣電 電池 池 | 為"
    assert fold("臺台颱檯电電為爲为后後") == "臺臺颱檯電電為為為後後"


@pytest.mark.parametrize("text, command, spans", [
    ("锂离子电池", "電池", [(3, 5)]),
    ("臺灣與台灣", "台灣", [(0, 2), (3, 5)]),
    ("鋰、锂", "鋰", [(0, 1), (2, 3)]),
])
def test_the_report_marks_a_term_in_any_of_its_forms(text, command, spans):
    assert marked_spans(text, [parse(command)]) == spans


# The import cuts each text once into both forms; they must be the forms that the two cuts of
# their own give, which the terms of a command are compared with.
@pytest.mark.parametrize("text", [
    "", "  ", "--", "solid-state  cells\t(usb) 50%", "固態電池", "電池、模組 。面板",
    "usb充電 and 電池-pack", "a\n\n電 池\u3000b_c", "__x__ 𠀀𠀁 ー", "電池 ", " lithium-ion電池,",
])
def test_both_index_forms_from_one_cut_are_those_of_the_two_cuts(text):
    folded = fold(text)
    assert index_forms(folded) == (index_text(folded), word_text(folded))
