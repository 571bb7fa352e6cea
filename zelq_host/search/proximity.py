"""Proximity: whether two terms stand within a given number of units of each other in one text.

A unit is one Chinese character or one Latin word or number (a maximal run of letters and
digits); white space, punctuation and other signs are no units.  Each term is found by the
matching rules of every other term (`text.term_pattern`, or the expression of a word with
wildcards), at every place where it starts, overlapping places included.  A place covers the
units from the first to the last that it touches: a truncated ``batter*`` covers the whole
word "batteries".

Two places are near when neither shares a unit with the other and at most `distance` units
stand between them: ``電池 NEAR/0 模組`` finds "電池模組" and "模組、電池"; ``電池 NEAR/0 池``
finds "電池池" but not "電池組", since the 池 of 電池 cannot be the other term as well.  In order, the
first term ends before the second starts.

Both engines call `holds` on each candidate that the positions of the terms leave open, so
both check the same rule on the same folded text.  Since the phrase of a term
finds every text the term matches, a text in which the pair holds always has both phrases:
the candidates of an engine never need checking against them again.
"""
from __future__ import annotations

import bisect
import functools
import re

from .syntax import Near, TextTerm
from .text import PIECE_RE, term_pattern, wildcard_pattern

# How a term is matched: whole, truncated ("batter*"), or a word with
# wildcards ("wom?n").
WHOLE, TRUNCATED, WILDCARD = 0, 1, 2


def kind(term: TextTerm) -> int:
    """How the term is matched: WHOLE, TRUNCATED or WILDCARD."""
    return WILDCARD if term.wildcard else TRUNCATED if term.truncated else WHOLE


@functools.lru_cache(maxsize=512)
def _overlapping(needle: str, kind: int) -> re.Pattern[str]:
    """The term's expression inside a lookahead, so that a search reports every place where a
    match starts, also inside another match ("電電" twice in "電電電")."""
    pattern = wildcard_pattern(needle) if kind == WILDCARD else term_pattern(needle, kind == TRUNCATED)
    return re.compile(f"(?=({pattern.pattern}))")


def _units(folded_text: str) -> list[int]:
    """The unit of each character of the text, -1 for a character in none."""
    unit_of = [-1] * len(folded_text)
    unit = 0
    for piece in PIECE_RE.finditer(folded_text):
        word, _ = piece.groups()
        if word:
            unit_of[piece.start():piece.end()] = [unit] * len(word)
            unit += 1
        else:
            unit_of[piece.start():piece.end()] = range(unit, unit + piece.end() - piece.start())
            unit = unit + piece.end() - piece.start()
    return unit_of


def _matches(folded_text: str, needle: str, kind: int) -> list[tuple[int, int]]:
    return [match.span(1) for match in _overlapping(needle, kind).finditer(folded_text)]


def _covered(spans: list[tuple[int, int]], unit_of: list[int]) -> list[tuple[int, int]]:
    """The first and the last unit of each span; a span that covers no unit at all (a term of
    signs only) is left out."""
    found = []
    for start, end in spans:
        covered = [unit for unit in unit_of[start:end] if unit >= 0]
        if covered:
            found.append((covered[0], covered[-1]))
    return found


def _follows(first: list[tuple[int, int]], second: list[tuple[int, int]], distance: int) -> bool:
    """Whether some place of `second` starts after some place of `first` ends, with at most
    `distance` units between."""
    ends = sorted(last for _, last in first)
    for start, _ in second:
        # The first place to end no more than `distance` units before `start`.
        at = bisect.bisect_left(ends, start - distance - 1)
        if at < len(ends) and ends[at] < start:
            return True
    return False


def near(folded_text: str | None, left: str, left_kind: int, right: str, right_kind: int,
         distance: int, ordered: int) -> int:
    """1 when the two terms stand within `distance` units of each other in text that has
    already been folded (the left one first when `ordered`), else 0."""
    if not folded_text:
        return 0
    # The units are counted only in a text that holds both terms.
    left_spans = _matches(folded_text, left, left_kind)
    right_spans = _matches(folded_text, right, right_kind) if left_spans else []
    if not right_spans:
        return 0
    unit_of = _units(folded_text)
    first, second = _covered(left_spans, unit_of), _covered(right_spans, unit_of)
    if _follows(first, second, distance):
        return 1
    return int(not ordered and _follows(second, first, distance))


def holds(pair: Near, folded_text: str | None) -> bool:
    """Whether the pair stands in one text of its field, already folded."""
    return near(folded_text, pair.left.needle, kind(pair.left), pair.right.needle,
                kind(pair.right), pair.distance, pair.ordered) > 0
