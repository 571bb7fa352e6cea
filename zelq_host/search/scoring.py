"""How close a hit is to the command: the BM25 score of its text terms, computed here from the
record's own tokens and the index's statistics, exactly and in one way for every record.

score = the sum, over the command's positive text terms and over each field
the term searches, of weight(field) x BM25(term, field), with k1 = 1.2 and b = 0.75:

    idf = ln(1 + (N - df + 0.5) / (df + 0.5))        N records, df of them hold the token
    BM25 = (k1 + 1) x idf x tf / (tf + k1 x (1 - b + b x dl / avgdl))

over the tokens of `text.index_text` (boundary tokens included): dl the field's number of tokens
as the one-byte length norm keeps it, avgdl the field's tokens of all records over N (records
without the field count, as no tokens).  A phrase counts how often its tokens stand one after
the other as tf, with the sum of their idf.  A term that the index answers without term
statistics, by a prefix (one Chinese character, a truncated word, a phrase whose last token is
a prefix) or with wildcards, adds weight(field) x 1 in each field where it matches.  A term
without tokens adds nothing.

A term counts where its part of the command holds: as the embedded index's boolean queries
score, a term in a group joined by AND that the record does not match as a whole adds nothing
(`(a AND b) OR c` scores only c on a record without b).

Both engines score the same sum in their own single precision (`ranked`, and the cluster's
query that `opensearch.dsl` builds); the scores made here decide the order wherever that
rounding could, so that records whose terms occur alike score exactly alike whatever the order
of the terms in the command (`score` rounds the sum once, by `math.fsum`).  An engine gives the
statistics and tells which leaves that are not text a record matches.
"""
from __future__ import annotations

import bisect
import functools
import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, replace

from .proximity import holds
from .records import Patent
from .sql import _exact, _positive_terms, phrase_tokens
from .syntax import And, Near, Node, Not, Or, TextTerm
from .text import count_matches, fold, index_text, wildcard_pattern, without_boundaries

K1 = 1.2
B = 0.75
# The text fields that a term of each field code searches.
TEXT_FIELDS: dict[str | None, tuple[str, ...]] = {
    None: ("title", "abstract"), "TI": ("title",), "AB": ("abstract",), "PA": ("applicant",),
    "IN": ("inventors",), "CL": ("claims",), "DE": ("description",), "AG": ("agent",),
    "TX": ("title", "abstract", "claims", "description")}
# The weight of a term's match in each text field.
WEIGHTS = {"title": 3.0, "abstract": 1.0, "claims": 1.0, "description": 1.0,
           "applicant": 1.0, "inventors": 1.0, "agent": 1.0}
# What a term without statistics adds, times its field's weight.
CONSTANT = 1.0


def _length_of_norm(norm: int) -> int:
    """The field length that a one-byte norm stands for: exact up to 40, then four significant
    bits (Lucene's `SmallFloat.byte4ToInt`, tantivy's table of field norms)."""
    if norm < 24:
        return norm
    code = norm - 24
    bits, shift = code & 0x07, (code >> 3) - 1
    return 24 + (bits if shift < 0 else (bits | 0x08) << shift)


NORM_LENGTHS = tuple(_length_of_norm(norm) for norm in range(256))


def stored_length(length: int) -> int:
    """A field length as its norm keeps it: the largest length of the table not above it."""
    return NORM_LENGTHS[bisect.bisect_right(NORM_LENGTHS, length) - 1]


def idf(df: int, records: int) -> float:
    return math.log(1.0 + (records - df + 0.5) / (df + 0.5))


def bm25(tf: int, length: int, idf_sum: float, average: float) -> float:
    """BM25 of a term (or phrase) that occurs `tf` times in a field of `length` tokens."""
    norm = K1 * (1.0 - B + B * stored_length(length) / average) if average > 0 else K1
    return (K1 + 1.0) * idf_sum * tf / (tf + norm)


@dataclass(frozen=True)
class Scorer:
    """One term in one field: its tokens (one after the other; the last a prefix when
    `prefix`), or the word with wildcards that one token must match whole.  A term that the
    tokens only narrow down (`checked`) counts in the field only where the field's text
    matches it by the rules; one without tokens counts there as a constant."""
    field: str
    tokens: tuple[str, ...]
    prefix: bool = False
    wildcard: str | None = None
    checked: TextTerm | None = None

    @property
    def weight(self) -> float:
        return WEIGHTS[self.field]

    @property
    def constant(self) -> bool:
        """Whether the term scores a constant where it matches, without statistics."""
        return self.prefix or self.wildcard is not None or not self.tokens

    def count(self, tokens: Sequence[str], folded: Callable[[], str]) -> int:
        """How often the term occurs in a field of these tokens (of the text `folded` gives)."""
        if self.checked is not None and not count_matches(
                folded(), self.checked.needle, self.checked.truncated):
            return 0
        if self.wildcard is not None:
            pattern = wildcard_pattern(self.wildcard)
            return sum(1 for token in tokens if pattern.fullmatch(token))
        if not self.tokens:
            return 1
        size = len(self.tokens)
        if size == 1 and not self.prefix:
            return tokens.count(self.tokens[0])
        head, last = self.tokens[:-1], self.tokens[-1]
        found = 0
        for start in range(len(tokens) - size + 1):
            token = tokens[start + size - 1]
            if (token.startswith(last) if self.prefix else token == last) and \
                    tuple(tokens[start:start + size - 1]) == head:
                found += 1
        return found


@dataclass(frozen=True)
class Statistics:
    """What the score needs of the index: the number of records, each text field's tokens over
    all of them, and the number of records holding each token of the terms, by field."""
    records: int
    field_tokens: Mapping[str, int]
    df: Mapping[tuple[str, str], int]

    def average(self, field: str) -> float:
        return self.field_tokens.get(field, 0) / self.records if self.records else 0.0

    def idf_sum(self, scorer: Scorer) -> float:
        return math.fsum(idf(self.df.get((scorer.field, token), 0), self.records)
                         for token in scorer.tokens)


class Fields:
    """The folded texts and index tokens of one record's text fields, made as they are needed."""

    def __init__(self, patent: Patent):
        self._patent = patent
        self._texts: dict[str, str] = {}
        self._tokens: dict[str, list[str]] = {}

    def text(self, field: str) -> str:
        if field not in self._texts:
            self._texts[field] = fold(getattr(self._patent, field))
        return self._texts[field]

    def tokens(self, field: str) -> list[str]:
        if field not in self._tokens:
            text = without_boundaries(index_text(self.text(field)))
            self._tokens[field] = text.split(" ") if text else []
        return self._tokens[field]


def term_parts(fields: Fields, scorers: Sequence[Scorer], statistics: Statistics) -> list[float]:
    """What one term adds in each field where it counts (none: it matches in no field)."""
    parts: list[float] = []
    for scorer in scorers:
        field = scorer.field
        tf = scorer.count(fields.tokens(field), lambda field=field: fields.text(field))  # type: ignore[misc]
        if not tf:
            continue
        if scorer.constant:
            parts.append(scorer.weight * CONSTANT)
        else:
            parts.append(scorer.weight * bm25(tf, len(fields.tokens(field)),
                                              statistics.idf_sum(scorer),
                                              statistics.average(field)))
    return parts


@functools.lru_cache(maxsize=1024)
def term_scorers(term: TextTerm) -> tuple[Scorer, ...]:
    """The term in each field it searches."""
    checked = None if _exact(term) else term
    found: list[Scorer] = []
    for field in TEXT_FIELDS[term.field]:
        if term.wildcard:
            found.append(Scorer(field, (), wildcard=term.needle))
        elif (phrase := phrase_tokens(term)) is not None:
            found.append(Scorer(field, tuple(phrase[0]), phrase[1], checked=checked))
        else:
            found.append(Scorer(field, (), checked=checked))
    return tuple(found)


def scorers(node: Node) -> tuple[Scorer, ...]:
    """Each positive text term of the command in each field it searches."""
    return tuple(scorer for term in _positive_terms(node) for scorer in term_scorers(term))


def _parts(node: Node, matched: Callable[[Node], bool], fields: Fields,
           statistics: Statistics) -> list[float] | None:
    """What the terms of the node add to the score of a record, or None when the node does
    not hold: a text term decided on the record's tokens and text, the other leaves by
    `matched`."""
    if isinstance(node, Not):
        return None if _parts(node.operand, matched, fields, statistics) is not None else []
    if isinstance(node, And):
        parts: list[float] = []
        for operand in node.operands:
            if (more := _parts(operand, matched, fields, statistics)) is None:
                return None
            parts += more
        return parts
    if isinstance(node, Or):
        held = [more for operand in node.operands
                if (more := _parts(operand, matched, fields, statistics)) is not None]
        return [part for more in held for part in more] if held else None
    if isinstance(node, TextTerm):
        # Every field where a term holds adds to the score, so none: it does not hold.
        return term_parts(fields, term_scorers(node), statistics) or None
    if isinstance(node, Near):
        return _near_parts(node, fields, statistics)
    return [] if matched(node) else None


def _near_parts(pair: Near, fields: Fields, statistics: Statistics) -> list[float] | None:
    """A proximity pair adds its two terms in each field where it holds, each as its tokens
    score there (the pair's own check stands for theirs); None where it holds in none."""
    parts: list[float] = []
    held = False
    for field in TEXT_FIELDS[pair.field]:
        if not holds(pair, fields.text(field)):
            continue
        held = True
        for term in (pair.left, pair.right):
            in_field = [replace(scorer, checked=None) for scorer in term_scorers(term)
                        if scorer.field == field]
            parts += term_parts(fields, in_field, statistics)
    return parts if held else None


def score(tree: Node, patent: Patent, statistics: Statistics,
          matched: Callable[[Node], bool]) -> float:
    """The score of a hit of the command's tree; `matched` tells whether the record matches
    a leaf that is not text.  The parts are summed exactly rounded, so that the same parts in
    another order give the same score."""
    return math.fsum(_parts(tree, matched, Fields(patent), statistics) or ())
