"""Where a hit meets its command: the fields the command matched in it, and the places in its
title, abstract and claim where a term of the command stands, for the report to mark.

Only the terms that a hit must contain count: a term under NOT (an odd number of them) is one
the hit lacks.  The matching rules are the engine's (`text.term_pattern`), applied to the
folded text; the places found there are mapped back to the text as the record shows it.
"""
from __future__ import annotations

import re
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

from ..search.reading_back import read_back
from ..search.records import Patent
from ..search.syntax import (
    And,
    Classification,
    DateRange,
    Near,
    Node,
    Not,
    Or,
    PublicationNumber,
    QueryError,
    TextTerm,
    parse,
)
from ..search.text import WORD_RE, count_matches, fold, term_pattern

# The columns of the report's summary, in this order, with the fields each one covers.
_TEXT_COLUMNS = (("名稱", "TI", "title"), ("摘要", "AB", "abstract"),
                 ("申請人", "PA", "applicant"), ("發明人", "IN", "inventors"))


@dataclass(frozen=True)
class Terms:
    """The leaves of a command that a hit must satisfy."""
    text: tuple[TextTerm, ...]
    classifications: tuple[Classification, ...]
    numbers: bool
    dates: bool

    @property
    def marked(self) -> tuple[TextTerm, ...]:
        """The terms that search the title or the abstract: those the report marks."""
        return tuple(term for term in self.text if term.field in (None, "TI", "AB"))


def command_terms(command: str) -> tuple[str, Terms]:
    """The command read back in words, and the terms a hit must contain."""
    try:
        tree = parse(command)
    except QueryError:
        # A report is only written for a command that found something; this keeps a report
        # of any other command readable all the same.
        return "", Terms((), (), numbers=False, dates=False)
    return read_back(tree), wanted_terms(tree)


def wanted_terms(tree: Node) -> Terms:
    leaves = list(_positive_leaves(tree))
    return Terms(
        text=tuple(dict.fromkeys(leaf for leaf in leaves if isinstance(leaf, TextTerm))),
        classifications=tuple(leaf for leaf in leaves if isinstance(leaf, Classification)),
        numbers=any(isinstance(leaf, PublicationNumber) for leaf in leaves),
        dates=any(isinstance(leaf, DateRange) for leaf in leaves))


def _positive_leaves(tree: Node) -> Iterator[Node]:
    # A loop, not recursion: the tree is at most a few dozen levels deep, but a loop needs no
    # thought about it.
    waiting: list[tuple[Node, bool]] = [(tree, False)]
    while waiting:
        node, negated = waiting.pop()
        if isinstance(node, Not):
            waiting.append((node.operand, not negated))
        elif isinstance(node, And | Or):
            waiting.extend((operand, negated) for operand in reversed(node.operands))
        elif isinstance(node, Near) and not negated:
            # A hit of the pair holds both terms.
            yield from (node.left, node.right)
        elif not negated:
            yield node


def matched_fields(terms: Terms, hit: Patent) -> list[str]:
    """The names of the fields in which the hit meets the command, in the summary's order."""
    found = []
    for name, field, attribute in _TEXT_COLUMNS:
        text = fold(getattr(hit, attribute))
        if any(term.field in (field, None if field in ("TI", "AB") else field)
               and count_matches(text, term.needle, term.truncated) for term in terms.text):
            found.append(name)
    codes = ["".join(fold(code).split()) for code in hit.ipc.split(";")]
    if any(code.startswith(wanted.prefix) for wanted in terms.classifications
           for code in codes if code):
        found.append("IPC")
    if terms.numbers:
        found.append("號碼")
    if terms.dates:
        found.append("日期")
    return found


def marked_spans(text: str, terms: Sequence[TextTerm]) -> list[tuple[int, int]]:
    """The places (start, end) in `text` where one of `terms` stands, in order and merged."""
    if not text or not terms:
        return []
    # Each character folded on its own, so that every folded character knows where it came
    # from; a term that only matches across a composed pair is then not marked.
    origin: list[int] = []
    pieces = []
    for place, character in enumerate(text):
        piece = fold(character)
        pieces.append(piece)
        origin += [place] * len(piece)
    folded = "".join(pieces)
    spans = []
    for term in terms:
        for match in term_pattern(term.needle, term.truncated).finditer(folded):
            end = match.end()
            if term.truncated:
                # A prefix marks the whole word it begins.
                while end < len(folded) and WORD_RE.match(folded[end]):
                    end += 1
            if end > match.start():
                spans.append((origin[match.start()], origin[end - 1] + 1))
    merged: list[tuple[int, int]] = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(end, merged[-1][1]))
        else:
            merged.append((start, end))
    return merged


# Where the second claim begins: a line that starts with its number ("2.", "2、", "2．",
# "（2）") or with "請求項 2" / "第2項".
_SECOND_CLAIM = re.compile(
    r"\n\s*(?:[(（]\s*2\s*[)）]|2\s*[.．、:：)）]|【?\s*(?:請求項|第)\s*2\s*項?\s*】?)")


def first_claim(claims: str) -> str:
    """The first claim of a record's claims, as far as its numbering tells."""
    text = claims.strip()
    second = _SECOND_CLAIM.search(text)
    return text[:second.start()].rstrip() if second else text
