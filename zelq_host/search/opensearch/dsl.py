"""A command's tree as OpenSearch's query DSL, with the same hits and order as the embedded
engine (`ranked`).

The text fields of an index hold the tokens of `text.index_text`, split at the spaces and nowhere
else, so a term looks up the same tokens in the same positions as in the embedded index: one
token is a `term` query (or a `prefix` query when it is truncated), several a `match_phrase`
of them, or where the phrase ends on a prefix a `span_near` with no gap whose last token is a
prefix.  A word with wildcards is one whole token too, found by a `wildcard` query over
the token dictionary (`whole_token`) exactly as `text.count_wildcard` finds it.  The numbers
and their forms, the dates, the type and the codes are keyword fields, compared code point by
code point.  Nothing of the command is ever parsed by the cluster
as a query string.

Where the embedded engine checks a term with the regular expression of `text.count_matches`
(a term that the tokens only narrow down), the cluster is asked for a superset of the hits, the
candidates, and each candidate is checked here: `Compiled.check` evaluates the whole tree on
it, from the named leaf queries that the cluster reports as matched (`matched_queries`) and the
regular expression on the record's folded text.  Every candidate is read and checked, so the
count stays exact.  A tree without such a term is answered by the cluster alone, its total
counted there (`track_total_hits`).  A proximity pair is always checked so: its candidates
have both terms' phrases in one of its fields, and `proximity.holds` decides on each field's
folded text, as the embedded engine does where positions cannot decide.  A pair needs no probe, since it holds
only where its phrases are (see `proximity`), and so costs the cluster's clause limit nothing
beyond its candidates.

The terms of a SIM= are chosen by `similar` from the counts of their tokens (see
`cluster.frequencies`), the same terms as the embedded engine chooses; they are scored like any
other terms of an OR.

Closest first: the query scores each positive text term in each field it searches as `scoring`
defines (BM25 with the field's weight, or a constant where the index needs no statistics), and
the hits are sorted by that score, then the newest publication, then the number.  The cluster's
score is computed in its own floating point; `Compiled.score` gives the score that decides,
and `cluster` reads past the cut as far as the cluster's rounding could reach.
"""
from __future__ import annotations

import functools
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

from ..proximity import holds
from ..records import Patent
from ..scoring import CONSTANT, TEXT_FIELDS, Scorer, Statistics, score, scorers, term_scorers
from ..sql import _exact, _positive_terms, phrase_tokens
from ..syntax import (
    And,
    Classification,
    DateRange,
    Near,
    Node,
    Not,
    Or,
    PatentType,
    PublicationNumber,
    TextTerm,
)
from ..text import count_matches, count_wildcard, fold, has_country

Query = dict[str, Any]

# The analyser of the text fields (see `loading.SETTINGS`).
ANALYZER = "zelq_tokens"
MATCH_ALL: Query = {"match_all": {}}
MATCH_NONE: Query = {"match_none": {}}
_DATE_FIELDS = {"PD": "publication_date", "AD": "filing_date"}
# The forms of PN= that the number fields hold; the others are in `numbers`, as "pn:" tokens.
_NUMBER_FIELDS = ("number_f", "number_base_f", "pub_number_f", "pub_number_base_f")
# The order of the row ids of the embedded index, after the score.
SORT = [{"_score": "desc"}, {"publication_date": "desc"}, {"number": "asc"}]


def phrase_query(tokens: list[str], prefix: bool, field: str,
                 boost: float | None = None) -> Query:
    """The records whose `field` holds the tokens one after the other, the last as a prefix
    when `prefix` is set; scored times `boost` where given."""
    scaled = {} if boost is None else {"boost": boost}
    if len(tokens) == 1:
        if prefix:
            return {"prefix": {field: {"value": tokens[0], **scaled}}}
        return {"term": {field: {"value": tokens[0], **scaled}}}
    if not prefix:
        # The field's analyser splits at the spaces only, so the phrase is of exactly these
        # tokens; it counts as one clause against the cluster's limit, where spans count one
        # per token.
        return {"match_phrase": {field: {"query": " ".join(tokens), "analyzer": ANALYZER,
                                         "slop": 0, **scaled}}}
    clauses: list[Query] = [{"span_term": {field: {"value": token}}} for token in tokens[:-1]]
    clauses.append({"span_multi": {"match": {"prefix": {field: {"value": tokens[-1]}}}}})
    return {"span_near": {"clauses": clauses, "slop": 0, "in_order": True, **scaled}}


def any_of(queries: list[Query]) -> Query:
    if len(queries) == 1:
        return queries[0]
    return {"bool": {"should": queries, "minimum_should_match": 1}}


def _all_of(queries: list[Query]) -> Query:
    if MATCH_NONE in queries:
        return MATCH_NONE
    queries = [query for query in queries if query != MATCH_ALL]
    if not queries:
        return MATCH_ALL
    return queries[0] if len(queries) == 1 else {"bool": {"filter": queries}}


def _either(queries: list[Query]) -> Query:
    if MATCH_ALL in queries:
        return MATCH_ALL
    queries = [query for query in queries if query != MATCH_NONE]
    return any_of(queries) if queries else MATCH_NONE


def _negated(query: Query) -> Query:
    if query == MATCH_ALL:
        return MATCH_NONE
    if query == MATCH_NONE:
        return MATCH_ALL
    return {"bool": {"must_not": [query]}}


def _term_phrase(term: TextTerm, fields: tuple[str, ...]) -> Query | None:
    """The phrase of the term (a superset of its records) in any of `fields`; None when the
    term has no token to look up.  A word with wildcards: the words that start with its
    letters before the first wildcard, as in `sql`."""
    if term.wildcard:
        head = re.split(r"[*?]", term.needle, maxsplit=1)[0]
        return any_of([{"prefix": {field: {"value": head}}} for field in fields]) if head else None
    if (phrase := phrase_tokens(term)) is None:
        return None
    tokens, prefix = phrase
    return any_of([phrase_query(tokens, prefix, field) for field in fields])


def whole_token(needle: str) -> str:
    """The `wildcard` query's value that matches exactly the index tokens that `needle`, a
    word with wildcards, matches as a whole word (`text.count_wildcard`).

    The word is letters and digits with "?" and "*" (`syntax` takes no other), and a match of
    `count_wildcard` is a whole run of letters and digits, which is one token; Lucene's "?"
    and "*" stand for one character and any run of them within a token.  A token that is not
    such a run (Chinese, the boundary, the placeholder of an empty field) holds none of the
    word's letters, and every word with wildcards has one, so it never matches.  Each other
    character is escaped, so nothing of the word is read as a sign of the query."""
    return "".join(char if char in "*?" else f"\\{char}" for char in needle)


# The most states that the automaton of a word with wildcards may take for the cluster to be
# asked its `wildcard` query: well below the limit of states (10,000) that Lucene determinizes,
# which counts them after "?" and "*" have been spelled out in UTF-8 bytes.
AUTOMATON_STATES = 1000


@functools.lru_cache(maxsize=512)
def small_automaton(needle: str) -> bool:
    """Whether the deterministic automaton of the word with wildcards has at most
    `AUTOMATON_STATES` states ("*a??????????", a letter ten before the end, takes 2^11).  A
    larger one is not determinized by the cluster, and the word is checked instead."""
    atoms: list[str] = []
    loops = [False]
    for char in needle:
        if char == "*":
            loops[-1] = True
        else:
            atoms.append(char)
            loops.append(False)
    # One letter for each distinct one of the word, and one (None) for every other.
    alphabet: list[str | None] = [*set(atoms) - {"?"}, None]
    start = frozenset({0})
    seen = {start}
    waiting = [start]
    while waiting:
        states = waiting.pop()
        for letter in alphabet:
            following = frozenset(
                {at for at in states if loops[at]}
                | {at + 1 for at in states if at < len(atoms) and atoms[at] in ("?", letter)})
            if following and following not in seen:
                seen.add(following)
                if len(seen) > AUTOMATON_STATES:
                    return False
                waiting.append(following)
    return True


def _wildcard_query(term: TextTerm, fields: tuple[str, ...]) -> Query:
    return any_of([{"wildcard": {field: {"value": whole_token(term.needle)}}}
                   for field in fields])


def leaf_query(node: Node) -> Query | None:
    """The query of a leaf: exactly its records, or for a term that is checked afterwards the
    phrase that finds a superset of them (None: no token, every record a candidate)."""
    if isinstance(node, TextTerm) and node.wildcard and small_automaton(node.needle):
        return _wildcard_query(node, TEXT_FIELDS[node.field])
    if isinstance(node, TextTerm):
        return _term_phrase(node, TEXT_FIELDS[node.field])
    if isinstance(node, Near):
        return _near_candidates(node)
    if isinstance(node, Classification):
        # Each code is one keyword, so "starts with" is a prefix query.
        return {"prefix": {node.field.lower(): {"value": node.prefix}}}
    if isinstance(node, PublicationNumber):
        return _number_query(node)
    if isinstance(node, PatentType):
        return {"term": {"patent_type": {"value": node.value}}}
    assert isinstance(node, DateRange)
    # A record without the date ("") is in no range, open-ended ones too.
    bounds: dict[str, str] = {"gte": node.start.isoformat()} if node.start else {"gt": ""}
    if node.end:
        bounds["lte"] = node.end.isoformat()
    return {"range": {_DATE_FIELDS[node.field]: bounds}}


def _near_candidates(node: Near) -> Query | None:
    """The records with both terms' phrases in one of the pair's fields (None: in some field
    neither term has a token, so every record is a candidate)."""
    per_field = []
    for field in TEXT_FIELDS[node.field]:
        phrases = [phrase for term in (node.left, node.right)
                   if (phrase := _term_phrase(term, (field,))) is not None]
        if not phrases:
            return None
        per_field.append(_all_of(phrases))
    return any_of(per_field)


def _number_query(node: PublicationNumber) -> Query:
    """PN= in the number fields (and, without a country code, in the forms of `numbers`);
    AN= and PR= in `numbers`, each form behind its field's mark."""
    kind = "prefix" if node.truncated else "term"
    forms: list[Query] = []
    if node.field == "PN":
        # A granted patent is found by its publication number too.
        fields = ("number_f", "pub_number_f") if node.truncated else _NUMBER_FIELDS
        forms = [{kind: {field: {"value": node.value}}} for field in fields]
        if has_country(node.value):
            return any_of(forms)
    forms.append({kind: {"numbers": {"value": f"{node.field.lower()}:{node.value}"}}})
    return any_of(forms)


def _needs_check(node: Node) -> bool:
    if isinstance(node, Near):
        return True
    # A word with wildcards is one token of the index: its `wildcard` query is exact.
    if isinstance(node, TextTerm) and node.wildcard:
        return not small_automaton(node.needle)
    return isinstance(node, TextTerm) and not _exact(node)


@dataclass(frozen=True)
class Compiled:
    """The search of one command: `query` selects the candidates and scores them; when
    `checked` is set, the candidates are a superset of the hits, each to be passed through
    `check`, and `probes` are the named leaf queries whose matches `check` needs.  `scorers`
    are the terms of the score, in the fields they search."""
    query: Query
    checked: bool
    probes: Mapping[Node, str]
    tree: Node
    scorers: tuple[Scorer, ...] = ()

    def check(self, matched: set[str], patent: Patent) -> bool:
        """Whether the candidate with these matched probes is a hit of the command."""
        return _holds(self.tree, lambda leaf: self.probes[leaf] in matched, patent)

    def score(self, matched: set[str], patent: Patent, statistics: Statistics) -> float:
        """The score of a hit with these matched probes: its terms where their part of the
        command holds."""
        return score(self.tree, patent, statistics, lambda leaf: self.probes[leaf] in matched)

    def body(self) -> Query:
        """The query with the probes attached: named, in a clause that every record passes,
        so that they neither narrow the candidates nor score them."""
        if not self.probes:
            return self.query
        named = [_named(leaf, name) for leaf, name in self.probes.items()]
        probe = {"bool": {"should": [MATCH_ALL, *named]}}
        query = self.query["bool"]
        return {"bool": {**query, "filter": [*query["filter"], probe]}}


def _named(leaf: Node, name: str) -> Query:
    """The leaf's query, named; a term without tokens has none and is never looked up."""
    query = leaf_query(leaf) or MATCH_NONE
    return {"bool": {"filter": [query], "_name": name}}


def _holds(node: Node, matched: Callable[[Node], bool], patent: Patent) -> bool:
    if isinstance(node, Not):
        return not _holds(node.operand, matched, patent)
    if isinstance(node, And):
        return all(_holds(operand, matched, patent) for operand in node.operands)
    if isinstance(node, Or):
        return any(_holds(operand, matched, patent) for operand in node.operands)
    if not _needs_check(node):
        return matched(node)
    if isinstance(node, Near):
        return any(holds(node, fold(getattr(patent, field))) for field in TEXT_FIELDS[node.field])
    assert isinstance(node, TextTerm)
    fields = TEXT_FIELDS[node.field]
    # As the SQL: the phrase (when there is one) and the regular expression in one column.
    if _term_phrase(node, fields) is not None and not matched(node):
        return False
    if node.wildcard:
        return any(count_wildcard(fold(getattr(patent, field)), node.needle) > 0
                   for field in fields)
    return any(count_matches(fold(getattr(patent, field)), node.needle, node.truncated) > 0
               for field in fields)


def _scoring(node: Node, scales: Mapping[str, float]) -> Query:
    """The node as a query of exactly its records that scores as `scoring` says (only for a
    node without checked terms): each positive term in the fields it searches, where its part
    of the command holds."""
    if not _positive_terms(node):
        return {"bool": {"filter": [_bounds(node)[0]]}}
    if isinstance(node, TextTerm):
        return any_of([query for scorer in term_scorers(node)
                       if (query := score_query(scorer, scales.get(scorer.field, 1.0)))])
    if isinstance(node, Or):
        return {"bool": {"should": [_scoring(operand, scales) for operand in node.operands],
                         "minimum_should_match": 1}}
    assert isinstance(node, And)
    return {"bool": {"must": [_scoring(operand, scales) for operand in node.operands]}}


def _single_tokens(node: Node) -> tuple[str | None, list[str]] | None:
    """The field and the tokens of an OR of terms of one field that are one whole token each,
    as a SIM= is searched; None for any other node.  One `terms` query per field finds them, one clause
    against the cluster's limit where a query per token would be one each."""
    if not isinstance(node, Or) or not all(isinstance(term, TextTerm) for term in node.operands):
        return None
    terms = [term for term in node.operands if isinstance(term, TextTerm)]
    if len({term.field for term in terms}) != 1 or any(_needs_check(term) for term in terms):
        return None
    tokens = []
    for term in terms:
        phrase = None if term.wildcard else phrase_tokens(term)
        if phrase is None or len(phrase[0]) != 1 or phrase[1]:
            return None
        tokens.append(phrase[0][0])
    return terms[0].field, tokens


def _bounds(node: Node) -> tuple[Query, Query]:
    """A query for a superset and one for a subset of the node's records; the same query when
    the cluster answers the node exactly."""
    if isinstance(node, Not):
        upper, lower = _bounds(node.operand)
        return _negated(lower), _negated(upper)
    if (single := _single_tokens(node)) is not None:
        field, tokens = single
        either = any_of([{"terms": {name: tokens}} for name in TEXT_FIELDS[field]])
        return either, either
    if isinstance(node, (And, Or)):
        combine = _all_of if isinstance(node, And) else _either
        parts = [_bounds(operand) for operand in node.operands]
        return combine([upper for upper, _ in parts]), combine([lower for _, lower in parts])
    query = leaf_query(node)
    if not _needs_check(node):
        assert query is not None
        return query, query
    return query or MATCH_ALL, MATCH_NONE


def _leaves(node: Node) -> list[Node]:
    if isinstance(node, Not):
        return _leaves(node.operand)
    if isinstance(node, (And, Or)):
        return [leaf for operand in node.operands for leaf in _leaves(operand)]
    return [node]


def score_query(scorer: Scorer, scale: float = 1.0) -> Query | None:
    """The cluster's score of one term in one field: the BM25 of the field's similarity times
    the weight and `scale`, or a constant where it matches (None for a term without tokens,
    which only a check finds).  A checked term's score here may count where the check fails;
    its command's hits are all read and scored again."""
    if scorer.wildcard is not None:
        match: Query = {"wildcard": {scorer.field: {"value": whole_token(scorer.wildcard)}}}
        return {"constant_score": {"filter": match, "boost": scorer.weight * CONSTANT}}
    if not scorer.tokens:
        return None
    if scorer.constant:
        match = phrase_query(list(scorer.tokens), scorer.prefix, scorer.field)
        return {"constant_score": {"filter": match, "boost": scorer.weight * CONSTANT}}
    return phrase_query(list(scorer.tokens), False, scorer.field, scale * scorer.weight)


def compile_tree(tree: Node, scales: Mapping[str, float] | None = None) -> Compiled:
    """The search of the command's tree on the cluster; `scales` are what each text field's
    BM25 on the cluster is multiplied by to be that of `scoring` (1 where not given)."""
    upper, lower = _bounds(tree)
    checked = any(_needs_check(leaf) for leaf in _leaves(tree))
    assert checked or upper == lower
    scoring = scorers(tree)
    # The hits of a checked command are all read and scored here: the cluster need not.
    should = [_scoring(tree, scales or {})] if scoring and not checked else []
    query: Query = {"bool": {"filter": [upper], "should": should}}
    probes: dict[Node, str] = {}
    for leaf in _leaves(tree):
        # The check needs every leaf, the score the leaves that are not text; a proximity
        # pair is decided on the texts alone.
        if isinstance(leaf, Near):
            continue
        if checked or (scoring and not isinstance(leaf, TextTerm)):
            probes.setdefault(leaf, f"leaf{len(probes)}")
    return Compiled(query, checked, probes, tree, scoring)
