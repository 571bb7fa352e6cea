"""The full-text index of a collection (tantivy, embedded) and the search of a command's tree in
it: which records match, how many, and which are closest.

The index holds what is searched; the records themselves, as shown, stay in SQLite (see
`collection`), linked by the row id, a fast field `id` of every document.  Row ids are given
as the records come (an import's are the lines of the file), so that the documents can go to
the index before every record is known; the tie order of `records.tie_order` (newest
publication first, then the lower number) is that of the ranks that `top` is given
(`collection.tie_ranks`).  The index itself sorts by the publication day (the fast field `pd`,
newest first, a record without one last), and `top` puts the hits of one day in the order of
their ranks.

Fields of a document:

- one text field per searched text (title, abstract, applicant, inventors, claims,
  description, agent) holding the tokens of `text.index_text`, split at the spaces and
  nowhere else, one position per token: words whole, each Chinese character the start of one
  token (with the next character, or alone at the end of its run); the `|` between two
  runs is left out by the field's tokenizer, so that positions count the units of the
  proximity rule (no phrase runs on from one run into the next all the same: no pair of
  characters crosses two runs);
- `heads`, the Chinese characters of every text, each a token of its own behind the mark of
  its field (`HEAD_MARKS`: "0電" for a 電 of the title; documents only, no frequencies): a term
  of one Chinese character is one lookup there (one field for all texts, so that the index
  keeps one field length a record for them, not one for each text);
- and `<field>_w`, the words of that text, each with the signs that stand between it and the
  token before it (the second form of `text.index_forms`, white space in it as a no-break
  space), one token for each run of Chinese between words and one for the end: a term of
  words with signs or white space around them (``"solid state"``, ``lithium-ion``, ``50%``)
  is a phrase of these, exactly what its regular expression finds;
- `codes` (`ipc:`, `cpc:`, `loc:` and the code), `numbers` (`pn:`, `an:`, `pr:` and every form
  by which PN=, AN= and PR= find the record, see `records.number_tokens`) and `kind` (the type
  of patent), each value one token; `pd` and `ad`, the dates as YYYYMMDD integers (absent when
  the record has none).

Ranking ("closest first").  The score of a record is the sum, over the command's positive text
terms (those under no NOT), of weight(field) x BM25(term, field) for each field the term
searches, BM25 as tantivy (and Lucene) compute it: k1 = 1.2, b = 0.75,
idf = ln(1 + (N - df + 0.5) / (df + 0.5)) over the N records of the collection, the field's
length in index tokens (in the one-byte form in which tantivy and Lucene keep it) against the
average over all records, and tf (k1 + 1) / (tf + k1 (1 - b + b len / avg)) for the term's
frequency tf in the field.  A term of several tokens (a Chinese term of two characters or more,
a quoted phrase of words) scores as a phrase: its frequency in the field as tf and the sum of
the idf of its tokens as idf.  Weights: title 3.0; abstract, claims, description, applicant,
inventors and agent 1.0.  A bare term searches title and abstract, TX= title, abstract, claims
and description.

Terms that the index answers without term statistics score a constant weight(field) x 1.0 for
each field they match in: a term of one Chinese character, a truncated word (``batter*``), a
word with wildcards, and a term whose tokens end on a prefix (``usb充``: a word, then a token
that starts with 充).  Leaves that are not text (numbers, codes, dates, type) add nothing; they
only filter.  Equal scores, and every hit of a command without a positive text term, are in the
tie order: newest publication first, then the lower number.  Tantivy sums a score in single
precision, in the order of the command's terms, so that equal scores may come out a rounding
apart: where hits lie that close, they are scored again exactly (`scoring.score`, from the
records' texts and the index's statistics; `top`), so that equal means equal as the definition
computes it, on this engine as on the cluster.  The total is always exact.

Exact hits: where the tokens of a term find exactly what the regular expression of
`text.count_matches` finds (one word, one run of Chinese, a word with wildcards, words with
signs around them), the index answers alone.  Otherwise (a term that mixes Latin letters and
Chinese, ``usb充電``, or has no token at all, ``--``) the tokens find a superset of the
records, the candidates;
each candidate's text is checked with `count_matches` (`verify`), and the term stands in the
query for the records that passed, so the hits are always those of the matching rules.

A proximity pair (NEAR/n, ADJ/n) scores by its two terms.  Where each term is one piece that
the tokens find exactly (a word, truncated or with wildcards, a run of Chinese), the positions
decide alone: a position is a unit of the proximity rule, so the pair is the phrase of a
second term starting w to w + n positions after a first one w units wide (in either order for
NEAR).  Otherwise every record with both terms is checked by `proximity.holds`.  A SIM= is the
OR of the terms `similar` chooses with the document frequencies of this index, and its terms
score by BM25 like any other.
"""
from __future__ import annotations

import bisect
import datetime
import functools
import heapq
import json
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field

import tantivy

from .records import RecordRows
from .sql import _positive_terms, phrase_tokens
from .syntax import (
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
from .text import (
    CJK,
    CJK_RE,
    END,
    OTHER,
    PIECE_RE,
    WORD_GAP,
    WORD_SPACE,
    run_tokens,
    wildcard_pattern,
    without_boundaries,
)

TEXT_COLUMNS = ("title", "abstract", "applicant", "inventors", "claims", "description", "agent")
WEIGHTS = {"title": 3.0, "abstract": 1.0, "applicant": 1.0, "inventors": 1.0, "claims": 1.0,
           "description": 1.0, "agent": 1.0}
# The text fields that a term of each field code searches.
FIELD_COLUMNS: dict[str | None, tuple[str, ...]] = {
    None: ("title", "abstract"), "TI": ("title",), "AB": ("abstract",),
    "PA": ("applicant",), "IN": ("inventors",), "CL": ("claims",), "DE": ("description",),
    "AG": ("agent",), "TX": ("title", "abstract", "claims", "description")}
_TOKENS, _HEADS, _WORDS = "zelq_tokens", "zelq_heads", "zelq_words"
# The mark of each text field before its characters in `heads`: a digit, which no Chinese
# character is.
HEAD_MARKS = {column: str(number) for number, column in enumerate(TEXT_COLUMNS)}
# The Chinese ranges of `text.CJK` in the regular expressions of the index (Rust's syntax).
_RUST_CJK = re.sub(r"\\U000([0-9a-f]{5})|\\u([0-9a-f]{4})",
                   lambda m: f"\\x{{{m[1] or m[2]}}}", CJK.encode("unicode_escape")
                   .decode("ascii").replace("\\\\", "\\"))
_DATE_FIELDS = {"PD": "pd", "AD": "ad"}


def _schema() -> tantivy.Schema:
    builder = tantivy.SchemaBuilder()
    builder.add_unsigned_field("id", indexed=True, fast=True)
    for column in TEXT_COLUMNS:
        builder.add_text_field(column, tokenizer_name=_TOKENS, index_option="position")
        builder.add_text_field(f"{column}_w", tokenizer_name=_WORDS, index_option="position")
        # The field's number of tokens: their sum over the index is the BM25's field length.
        builder.add_unsigned_field(f"{column}_n", fast=True)
    builder.add_text_field("heads", tokenizer_name=_HEADS, index_option="basic")
    for column in ("codes", "numbers", "kind"):
        builder.add_text_field(column, tokenizer_name="raw", index_option="basic")
    for column in _DATE_FIELDS.values():
        builder.add_integer_field(column, indexed=True, fast=True)
    return builder.build()


SCHEMA = _schema()


def _prepared(index: tantivy.Index) -> tantivy.Index:
    # The tokens, the characters and the words come separated by spaces: splitting at them
    # costs far less than a regular expression, for the same tokens.
    index.register_tokenizer(_TOKENS, tantivy.TextAnalyzerBuilder(
        tantivy.Tokenizer.whitespace()).build())
    index.register_tokenizer(_HEADS, tantivy.TextAnalyzerBuilder(
        tantivy.Tokenizer.whitespace()).build())
    index.register_tokenizer(_WORDS, tantivy.TextAnalyzerBuilder(
        tantivy.Tokenizer.whitespace()).build())
    return index


def create(path: str | None = None) -> tantivy.Index:
    """A new, empty index in the folder `path`, or in memory."""
    return _prepared(tantivy.Index(SCHEMA) if path is None else tantivy.Index(SCHEMA, path))


def open_index(path: str) -> tantivy.Index:
    return _prepared(tantivy.Index.open(path))


def _date(day: str) -> int | None:
    return int(day.replace("-", "")) if day else None


def document(rows: RecordRows) -> str:
    """The document of one record, as JSON without its row id (see `with_id`)."""
    patent = rows.patent
    tokens = rows.tokens
    # The token columns of `records.record_rows`, after the row id.
    title, abstract, applicant, inventors, ipc, claims, description, agent, cpc, loc, numbers = \
        tokens[1:]
    texts = zip(TEXT_COLUMNS, (title, abstract, applicant, inventors, claims, description, agent),
                rows.words, strict=True)
    fields: dict[str, object] = {}
    heads: list[str] = []
    for column, value, words in texts:
        if words:
            fields[f"{column}_w"] = words
        if value:
            fields[column] = tokens_of = without_boundaries(value)
            fields[f"{column}_n"] = tokens_of.count(" ") + 1
            # Each Chinese character once: the field records only which documents hold it.
            # Looked for among the distinct characters, far fewer than those of the text.
            if characters := CJK_RE.findall("".join(set(value))):
                mark = HEAD_MARKS[column]
                heads.append(mark + f" {mark}".join(characters))
    if heads:
        fields["heads"] = heads
    fields["codes"] = [f"{kind}:{code}" for kind, codes in (("ipc", ipc), ("cpc", cpc),
                                                            ("loc", loc))
                       for code in codes.split()]
    fields["numbers"] = numbers.split()
    shown = dict(zip(("number", "title", "abstract", "applicant", "inventors", "ipc",
                      "filing_date", "publication_date", "pub_number", "pub_date",
                      "grant_number", "grant_date", "application_number", "patent_type"),
                     patent[1:15], strict=True))
    if shown["patent_type"]:
        fields["kind"] = shown["patent_type"]
    for key, column in (("publication_date", "pd"), ("filing_date", "ad")):
        if (day := _date(shown[key])) is not None:
            fields[column] = day
    return json.dumps(fields, ensure_ascii=False)


def with_id(row_id: int, document_json: str) -> str:
    """The document of `document` with its row id."""
    return f'{{"id":{row_id},{document_json[1:]}' if document_json != "{}" else \
        f'{{"id":{row_id}}}'


# --- the query of a tree -----------------------------------------------------------------------

Query = tantivy.Query


def _escape(text: str) -> str:
    """Text as a literal of the index's regular expressions."""
    return "".join(char if char.isalnum() or ord(char) > 0x7F else f"\\x{{{ord(char):x}}}"
                   for char in text)


def _filter(query: Query) -> Query:
    """The query, adding nothing to the score."""
    return Query.const_score_query(query, 0.0)


_ALL = _filter(Query.all_query())
_NONE = Query.empty_query()
# A character of a word token: neither Chinese nor the boundary (the tokens are words, runs
# of Chinese, or `|`, never a mix).
_WORD_CHAR = f"[^|{_RUST_CJK}]"


def _wildcard_pattern(needle: str) -> str:
    return "".join(f"{_WORD_CHAR}*" if char == "*" else _WORD_CHAR if char == "?"
                   else _escape(char) for char in needle)


@functools.lru_cache(maxsize=256)
def _fits(needle: str) -> bool:
    """Whether the index takes the automaton of a word with wildcards: it refuses one of more
    than 1,000 states (``*c??????????``, a letter ten before the end, takes thousands)."""
    try:
        Query.regex_query(SCHEMA, "title", _wildcard_pattern(needle))
    except ValueError:
        return False
    return True


def _dictionary_words(searcher: tantivy.Searcher, column: str, needle: str) -> list[str]:
    """The tokens of a text field that a word with wildcards matches whole, read off the
    field's term dictionary from the letters before the first wildcard on."""
    literal = re.match(r"[^*?]*", needle)
    pattern = wildcard_pattern(needle)
    return [token for token, _ in searcher.terms_with_prefix(
        column, literal[0] if literal else "") if pattern.fullmatch(token)]


def exact(term: TextTerm) -> bool:
    """Whether the tokens of the term find exactly what `count_matches` finds: a word with
    wildcards, one word, one run of Chinese, or words with signs between them."""
    if term.wildcard:
        return _fits(term.needle)
    return PIECE_RE.fullmatch(term.needle) is not None or _word_phrase(term) is not None


# The marks of the words fields in the index's regular expressions.
_GAP, _OTHER, _END = (f"\\x{{{ord(mark):x}}}" for mark in (WORD_GAP, OTHER, END))


def _word_phrase(term: TextTerm) -> list[str] | None:
    """For a term of words with signs or white space around them (``"solid state"``,
    ``lithium-ion``, ``(usb``, ``solid-``): the expressions of the tokens of the words field
    that find it exactly, in their order; None for any other term."""
    needle = term.needle
    pieces = list(PIECE_RE.finditer(needle))
    if (not pieces or any(piece.group(2) for piece in pieces)
            or any(mark in needle for mark in (WORD_GAP, OTHER, END))):
        return None
    # The white space of a gap as the words field holds it.
    spaced = needle.replace(" ", WORD_SPACE)
    patterns = []
    end = 0
    for number, piece in enumerate(pieces):
        word = _escape(piece.group(1))
        if term.truncated and number == len(pieces) - 1:
            word += f"[^{_GAP}]*"
        gap = _escape(spaced[end:piece.start()])
        # The first word may have anything before it that ends with what the term has there.
        patterns.append(f"{word}{_GAP}.*{gap}" if number == 0 else f"{word}{_GAP}{gap}")
        end = piece.end()
    if end < len(needle):
        # What follows the last word starts the gap of the next token: a word, a run of
        # Chinese, or the end of the text.
        patterns.append(f"(?:[^{_END}{_OTHER}{_GAP}]*{_GAP}|{_OTHER}|{_END}){_escape(spaced[end:])}.*")
    return patterns


def candidates(term: TextTerm, column: str) -> tuple[Query, bool] | None:
    """The query of the term's tokens in one text field, and whether it scores by term
    statistics (False: a constant); None when the term has no token to look up."""
    if term.wildcard:
        if not _fits(term.needle):
            # Every record a candidate: `verify` finds the words in the term dictionary.
            return None
        return Query.regex_query(SCHEMA, column, _wildcard_pattern(term.needle)), False
    if (phrase := phrase_tokens(term)) is None:
        return None
    tokens, prefix = phrase
    if not prefix:
        if len(tokens) == 1:
            return Query.term_query(SCHEMA, column, tokens[0]), True
        return Query.phrase_query(SCHEMA, column, list[str | tuple[int, str]](tokens)), True
    last = tokens[-1]
    if len(tokens) == 1 and re.fullmatch(f"[{CJK}]", last):
        return Query.term_query(SCHEMA, "heads", HEAD_MARKS[column] + last, "basic"), False
    if len(tokens) == 1:
        return Query.regex_query(SCHEMA, column, _escape(last) + ".*"), False
    patterns: list[str | tuple[int, str]] = [*map(_escape, tokens[:-1]), _escape(last) + ".*"]
    return Query.regex_phrase_query(SCHEMA, column, patterns), False


# The records of a term checked by its regular expression, or of a proximity pair checked by
# `proximity.holds`: (term or pair, text field) -> row ids.
Checked = TextTerm | Near


@dataclass
class Verified:
    """What `verify` found: the row ids of the records checked and found, by term or pair and
    text field, and for a pair that the positions decide, the query of the records where it
    holds (beside no checked ones)."""
    ids: dict[tuple[Checked, str], list[int]] = field(default_factory=dict)
    surely: dict[tuple[Near, str], Query] = field(default_factory=dict)


def inexact_leaves(node: Node) -> list[tuple[Checked, str]]:
    """The terms of the tree, with each text field they search, whose tokens only narrow the
    records down, and the proximity pairs (those that the positions decide are found
    without reading a text)."""
    if isinstance(node, Near):
        return [(node, column) for column in FIELD_COLUMNS[node.field]]
    if isinstance(node, TextTerm):
        if exact(node):
            return []
        return [(node, column) for column in FIELD_COLUMNS[node.field]]
    if isinstance(node, Not):
        return inexact_leaves(node.operand)
    if isinstance(node, (And, Or)):
        return list(dict.fromkeys(pair for operand in node.operands
                                  for pair in inexact_leaves(operand)))
    return []


def _scored(term: TextTerm, column: str) -> Query:
    """The term's tokens in one field, scored as the module says (all records for a term
    without a token)."""
    found = candidates(term, column)
    if found is None:
        return Query.const_score_query(Query.all_query(), WEIGHTS[column])
    query, scored = found
    if scored:
        return Query.boost_query(query, WEIGHTS[column])
    return Query.const_score_query(query, WEIGHTS[column])


def _near_candidates(pair: Near, column: str) -> Query:
    """The records with both terms' tokens in the field: every record the pair can hold in."""
    parts = [found[0] for term in (pair.left, pair.right)
             if (found := candidates(term, column)) is not None]
    if not parts:
        return Query.all_query()
    return Query.boolean_query([(tantivy.Occur.Must, part) for part in parts])


# The widest pair whose places are looked up by their positions (one phrase a gap for a term
# of several tokens).
_WIDEST_BY_POSITION = 20


# A token of a term's place: the token itself, or None and the expression of the tokens it
# stands for (a prefix, a wildcard).
Unit = tuple[str | None, str]


def _units(term: TextTerm) -> tuple[list[Unit], int] | None:
    """For a term that the tokens of a text field find exactly and in one piece (a word, with
    wildcards or truncated, or a run of Chinese): its tokens, one a position, and the number
    of units it covers; None for any other term."""
    needle = term.needle
    if term.wildcard:
        return ([(None, _wildcard_pattern(needle))], 1) if _fits(needle) else None
    piece = PIECE_RE.fullmatch(needle)
    if piece is None:
        return None
    if piece.group(1):
        if term.truncated:
            return [(None, _escape(needle) + ".*")], 1
        return [(needle, _escape(needle))], 1
    if len(needle) == 1:
        return [(None, _escape(needle) + ".*")], 1
    return [(token, _escape(token)) for token in run_tokens(needle)[:-1]], len(needle)


def _placed(column: str, words: list[tuple[int, Unit]], slop: int = 0) -> Query:
    """The phrase of the tokens at their offsets, each free to move `slop` positions."""
    if all(token is not None for _, (token, _) in words):
        literal: list[str | tuple[int, str]] = [(offset, token) for offset, (token, _) in words
                                                if token is not None]
        return Query.phrase_query(SCHEMA, column, literal, slop)
    patterns: list[str | tuple[int, str]] = [(offset, pattern) for offset, (_, pattern) in words]
    return Query.regex_phrase_query(SCHEMA, column, patterns, slop)


def _windows(nearest: int, farthest: int) -> list[tuple[int, int]]:
    """Offsets and slops of phrases that together find a second token from `nearest` to
    `farthest` positions after the first one, and nowhere else: the index's slop lets a token
    stand up to that many positions before or after its offset."""
    if (farthest - nearest) % 2 == 0:
        return [((nearest + farthest) // 2, (farthest - nearest) // 2)]
    return [((nearest + farthest - 1) // 2, (farthest - nearest - 1) // 2), (farthest, 0)]


def near_by_position(pair: Near, column: str) -> Query | None:
    """The records where the pair holds in the field, by the positions of its terms; None
    where the positions do not tell (a term of signs or of mixed pieces, a wide pair).

    Positions count units exactly (the field's tokenizer leaves out the boundary token), so a
    second term that starts from w to w + n positions after the start of a first term w units
    wide is at most n units from it.  A term of one token a side is one phrase with a slop
    (two for an odd distance); a longer term, one phrase a gap."""
    left, right = _units(pair.left), _units(pair.right)
    if left is None or right is None or pair.distance > _WIDEST_BY_POSITION:
        return None
    orders = [(left, right)] if pair.ordered else [(left, right), (right, left)]
    phrases = []
    for (first, width), (second, _) in orders:
        if len(first) == 1 and len(second) == 1:
            phrases += [_placed(column, [(0, first[0]), (offset, second[0])], slop)
                        for offset, slop in _windows(width, width + pair.distance)]
            continue
        for gap in range(pair.distance + 1):
            words = [*enumerate(first)]
            words += [(width + gap + offset, unit) for offset, unit in enumerate(second)]
            phrases.append(_placed(column, words))
    if len(phrases) == 1:
        return phrases[0]
    return Query.boolean_query([(tantivy.Occur.Should, phrase) for phrase in phrases])


def _near_query(pair: Near, verified: Verified) -> Query:
    """The records where the pair holds in one of its fields (those `verify` found), scored
    by its two terms."""
    parts = []
    for column in FIELD_COLUMNS[pair.field]:
        ids = verified.ids[(pair, column)]
        held = [Query.term_set_query(SCHEMA, "id", ids)] if ids else []
        if (pair, column) in verified.surely:
            held.append(verified.surely[(pair, column)])
        if held:
            where = held[0] if len(held) == 1 else Query.boolean_query(
                [(tantivy.Occur.Should, query) for query in held])
            parts.append(Query.boolean_query([
                (tantivy.Occur.Must, _scored(pair.left, column)),
                (tantivy.Occur.Must, _scored(pair.right, column)),
                (tantivy.Occur.Must, _filter(where))]))
    if not parts:
        return _NONE
    if len(parts) == 1:
        return parts[0]
    return Query.boolean_query([(tantivy.Occur.Should, part) for part in parts])


def _text_query(term: TextTerm, verified: Verified) -> Query:
    parts = []
    # A single word, whole or truncated, the tokens find exactly: no words filter.
    words = None if term.wildcard or PIECE_RE.fullmatch(term.needle) else _word_phrase(term)
    for column in FIELD_COLUMNS[term.field]:
        weight = WEIGHTS[column]
        found = candidates(term, column)
        if found is None:
            query, scored = _ALL, False
        else:
            query, scored = found
        query = Query.boost_query(query, weight) if scored else Query.const_score_query(
            query, weight)
        if words is not None:
            # Scored by the index tokens; the words field decides which records match.
            exactly = (Query.regex_query(SCHEMA, f"{column}_w", words[0]) if len(words) == 1
                       else Query.regex_phrase_query(SCHEMA, f"{column}_w",
                                                     list[str | tuple[int, str]](words)))
            query = Query.boolean_query([(tantivy.Occur.Must, query),
                                         (tantivy.Occur.Must, _filter(exactly))])
        if (term, column) in verified.ids:
            ids = verified.ids[(term, column)]
            if not ids:
                continue
            query = Query.boolean_query([
                (tantivy.Occur.Must, query),
                (tantivy.Occur.Must, _filter(Query.term_set_query(SCHEMA, "id", ids)))])
        parts.append(query)
    if not parts:
        return _NONE
    if len(parts) == 1:
        return parts[0]
    return Query.boolean_query([(tantivy.Occur.Should, part) for part in parts])


def _days(day: datetime.date) -> int:
    return day.year * 10000 + day.month * 100 + day.day


def compile_query(node: Node, verified: Verified) -> Query:
    """The tree as one query of the index: its records exactly, scored as the module says."""
    if isinstance(node, TextTerm):
        return _text_query(node, verified)
    if isinstance(node, Near):
        return _near_query(node, verified)
    if isinstance(node, Classification):
        return _filter(Query.regex_query(
            SCHEMA, "codes", _escape(f"{node.field.lower()}:{node.prefix}") + ".*"))
    if isinstance(node, PublicationNumber):
        key = f"{node.field.lower()}:{node.value}"
        if node.truncated:
            return _filter(Query.regex_query(SCHEMA, "numbers", _escape(key) + ".*"))
        return _filter(Query.term_query(SCHEMA, "numbers", key, "basic"))
    if isinstance(node, PatentType):
        return _filter(Query.term_query(SCHEMA, "kind", node.value, "basic"))
    if isinstance(node, DateRange):
        # A record without the date has no value, so it is in no range, open ones too.
        lower = _days(node.start) if node.start else 0
        upper = _days(node.end) if node.end else None
        return _filter(Query.range_query(SCHEMA, _DATE_FIELDS[node.field],
                                         tantivy.FieldType.Integer, lower, upper))
    if isinstance(node, Not):
        return Query.boolean_query([(tantivy.Occur.Must, _ALL),
                                    (tantivy.Occur.MustNot, compile_query(node.operand,
                                                                          verified))])
    if isinstance(node, Or):
        return Query.boolean_query([(tantivy.Occur.Should, compile_query(operand, verified))
                                    for operand in node.operands])
    assert isinstance(node, And)
    clauses = []
    for operand in node.operands:
        if isinstance(operand, Not):
            clauses.append((tantivy.Occur.MustNot, compile_query(operand.operand, verified)))
        else:
            clauses.append((tantivy.Occur.Must, compile_query(operand, verified)))
    if all(occur == tantivy.Occur.MustNot for occur, _ in clauses):
        clauses.append((tantivy.Occur.Must, _ALL))
    return Query.boolean_query(clauses)


def scored(node: Node) -> bool:
    """Whether the tree has a positive text term, which gives the hits a score."""
    return bool(_positive_terms(node))


# --- the search --------------------------------------------------------------------------------

# How many hits beyond the list are read at first, to see whether the score at the end of the
# list is shared by hits further on.
_MARGIN = 16


@dataclass(frozen=True)
class Ranked:
    total: int
    ids: list[int]      # the listed hits' row ids, closest first


def _ids(searcher: tantivy.Searcher, hits: list[tuple[object, tantivy.DocAddress]]) -> list[int]:
    values = searcher.fast_field_values("id", [address for _, address in hits])
    return [int(value) for value in values if value is not None]


def _search(searcher: tantivy.Searcher, query: Query, limit: int, *,
            by_day: bool) -> tuple[int, list[tuple[object, tantivy.DocAddress]]]:
    """The total of the query and its first `limit` hits (at least one is asked for: the
    collector takes no limit of 0), by score or by publication day (newest first, those without
    one last)."""
    if by_day:
        found = searcher.search(query, max(1, limit), count=True, order_by_field="pd",
                                order=tantivy.Order.Desc)
    else:
        found = searcher.search(query, max(1, limit), count=True)
    total: int = found.count  # type: ignore[attr-defined]
    return total, found.hits[:limit]


def _every_hit(searcher: tantivy.Searcher,
               query: Query) -> list[tuple[object, tantivy.DocAddress]]:
    """Every hit of the query by publication day: counted first, then read."""
    total, hits = _search(searcher, query, 0, by_day=True)
    return _search(searcher, query, total, by_day=True)[1] if total else hits


def _first_hits(searcher: tantivy.Searcher, query: Query, limit: int | None, *,
                by_day: bool) -> tuple[int, int, list[tuple[object, tantivy.DocAddress]]]:
    """The total of the query, how many hits are wanted of it, and its first hits: a few more
    than `limit` (every one for None), to see whether the order at the end of the list goes
    on past it."""
    total, hits = _search(searcher, query, _MARGIN if limit is None else limit + _MARGIN,
                          by_day=by_day)
    wanted = total if limit is None else min(limit, total)
    if limit is None and len(hits) < total:
        _, hits = _search(searcher, query, total, by_day=by_day)
    return total, wanted, hits


def matching_ids(searcher: tantivy.Searcher, query: Query) -> list[int]:
    """The row ids of every record that the query matches."""
    return _ids(searcher, _every_hit(searcher, query))


def tolerance(score: float, parts: int) -> float:
    """How far tantivy's single-precision score of a hit can lie from the exact one, for a
    command of `parts` terms in fields: each part rounded in a dozen operations and the sum in
    one more for each part, relative, and the idf of each part rounded where it is taken of a
    number near 1, absolute; twice that, to be safe."""
    return score * (24 + 2 * parts) * 2.0 ** -24 + parts * 2.0 ** -20


@dataclass(frozen=True)
class Exact:
    """The exact scores of hits (`scoring.score`) by row id, for a command of `parts` terms
    in fields whose scores are not exact in single precision."""
    parts: int
    scores: Callable[[list[int]], Mapping[int, float]]


def field_tokens(searcher: tantivy.Searcher) -> dict[str, int]:
    """Each text field's number of tokens over all records: what its BM25 takes the average
    field length of."""
    answer = searcher.aggregate(_ALL, {column: {"sum": {"field": f"{column}_n"}}
                                       for column in TEXT_COLUMNS})
    return {column: int(answer[column]["value"] or 0) for column in TEXT_COLUMNS}


def matching_among(searcher: tantivy.Searcher, query: Query, ids: list[int]) -> set[int]:
    """Which of these row ids the query matches."""
    among = Query.term_set_query(SCHEMA, "id", ids)
    return set(matching_ids(searcher, Query.boolean_query(
        [(tantivy.Occur.Must, query), (tantivy.Occur.Must, among)])))


def top(searcher: tantivy.Searcher, query: Query, limit: int | None, by_score: bool,
        ranks: Sequence[int], exact: Exact | None = None) -> Ranked:
    """The first `limit` hits of the query (all for None) closest first, and their total;
    `ranks`, the place of each row id in the tie order, orders the hits of equal score.

    Tantivy sums a hit's score in single precision, in the order of the command's terms, so
    hits whose parts are equal may score a rounding apart, and hits a rounding apart may be
    in either order.  Where different scores in the list lie within `tolerance` of each
    other, they are scored again by `exact` (one hit of each score: the hits of one
    single-precision score tie, as two different exact scores would have to lie within a
    rounding of each other and round to the same one), and ordered by that score; equal
    scores are in the tie order.  Without `exact` the scores are taken as
    exact (sums of whole weights are)."""
    if not by_score:
        return _in_tie_order(searcher, query, limit, ranks)
    total, wanted, hits = _first_hits(searcher, query, limit, by_day=False)
    if wanted == 0:
        return Ranked(total, [])

    # How far apart two scores in the list may be and still be in either order exactly.
    def apart(score: float) -> float:
        return 0.0 if exact is None else 2 * tolerance(score, exact.parts)

    cut = float(hits[wanted - 1][0])  # type: ignore[arg-type]
    floor = cut - apart(cut)
    # Tantivy breaks ties by its own document order, so every hit that may share the score at
    # the end of the list is read: at once where the scores are exact (a tie at the end is
    # then most often a long one, as with a constant score), else a few times more at a time.
    while len(hits) < total and float(hits[-1][0]) >= floor:  # type: ignore[arg-type]
        fetch = total if exact is None else min(total, 8 * len(hits))
        _, hits = _search(searcher, query, fetch, by_day=False)
    near = bisect.bisect_right(hits, -floor, lo=wanted - 1,
                               key=lambda hit: -float(hit[0]))  # type: ignore[arg-type]
    ids = _ids(searcher, hits[:near])
    runs = _runs(hits[:near], apart, wanted)
    # One hit of each score of a run of several, scored again, all at once.
    again: Mapping[int, float] = {}
    if exact is not None and (shown := [ids[start] for run in runs if len(run) > 1
                                        for _, start, _ in run]):
        again = exact.scores(shown)
    ordered: list[int] = []
    for run in runs:
        # The run at the cut is most often the long one: only its first few are sorted.
        room = wanted - len(ordered)
        if len(run) == 1:
            ordered += heapq.nsmallest(room, ids[run[0][1]:run[0][2]], key=ranks.__getitem__)
        else:
            ordered += [row_id for _, _, row_id in heapq.nsmallest(room, (
                (-again[ids[start]], ranks[row_id], row_id) for _, start, stop in run
                for row_id in ids[start:stop]))]
    return Ranked(total, ordered)


def _in_tie_order(searcher: tantivy.Searcher, query: Query, limit: int | None,
                  ranks: Sequence[int]) -> Ranked:
    """The first `limit` hits of the query (all for None) in the tie order, and their total:
    the index lists them by day, and the hits of the days up to the one at the end of the list,
    all of them, are put in the order of their ranks."""
    total, wanted, hits = _first_hits(searcher, query, limit, by_day=True)
    if wanted == 0:
        return Ranked(total, [])
    days = [_day_order(day) for day, _ in hits]
    cut = days[wanted - 1]
    near = bisect.bisect_right(days, cut, lo=wanted - 1)
    ids = _ids(searcher, hits[:near])
    if near == len(hits) < total:
        # The day at the cut may go on past the hits read: the whole of it, on its own.
        day = Query.boolean_query([(tantivy.Occur.Must, query), (tantivy.Occur.Must, _day(cut))])
        ids = _ids(searcher, hits[:bisect.bisect_left(days, cut)]
                   + _every_hit(searcher, day))
    return Ranked(total, heapq.nsmallest(wanted, ids, key=ranks.__getitem__))


def _day_order(day: object) -> tuple[bool, int]:
    """A hit's publication day as the index sorts them (None: the record has none, last)."""
    return (True, 0) if day is None else (False, -int(day))  # type: ignore[call-overload]


def _day(order: tuple[bool, int]) -> Query:
    """The records of one publication day (`_day_order`)."""
    undated, day = order
    if undated:
        return Query.boolean_query([(tantivy.Occur.Must, _ALL), (tantivy.Occur.MustNot,
                                                                  Query.exists_query("pd"))])
    return Query.range_query(SCHEMA, "pd", tantivy.FieldType.Integer, -day, -day)


# A stretch of one score in a list of hits: the score, and where its hits start and stop.
Stretch = tuple[float, int, int]


def _runs(hits: list[tuple[object, tantivy.DocAddress]], apart: Callable[[float], float],
          wanted: int) -> list[list[Stretch]]:
    """The runs of a list of hits by falling score, up to the one that holds the `wanted`th:
    each a list of stretches of one score, each score within `apart` of the one before."""
    runs: list[list[Stretch]] = []
    at = 0
    while at < len(hits):
        score = float(hits[at][0])  # type: ignore[arg-type]
        stop = bisect.bisect_right(hits, -score, lo=at,
                                   key=lambda hit: -float(hit[0]))  # type: ignore[arg-type]
        if runs and runs[-1][-1][0] - score <= apart(runs[-1][-1][0]):
            runs[-1].append((score, at, stop))
        elif at >= wanted:
            break
        else:
            runs.append([(score, at, stop)])
        at = stop
    return runs


def verify(searcher: tantivy.Searcher, leaves: Iterable[tuple[Checked, str]],
           texts: Callable[[str, list[int]], Iterable[tuple[int, str]]],
           matches: Callable[[Checked, str], bool]) -> Verified:
    """For each term or pair and text field, the row ids of the candidates whose text
    (`texts`, the folded text of the field by row id) it matches by the rules (`matches`)."""
    verified = Verified()
    for term, column in leaves:
        if isinstance(term, Near):
            query = _near_candidates(term, column)
            if (positions := near_by_position(term, column)) is not None:
                # The positions decide: no text is read.
                verified.surely[(term, column)] = positions
                verified.ids[(term, column)] = []
                continue
        elif term.wildcard:
            # A word too wide for the index's automaton: the words it matches, from the field's
            # term dictionary, find exactly its records.
            words = _dictionary_words(searcher, column, term.needle)
            verified.ids[(term, column)] = matching_ids(
                searcher, Query.term_set_query(SCHEMA, column, words)) if words else []
            continue
        else:
            found = candidates(term, column)
            query = Query.all_query() if found is None else found[0]
        ids = matching_ids(searcher, query)
        verified.ids[(term, column)] = [row_id for row_id, text in texts(column, ids)
                                        if matches(term, text)]
    return verified
