"""SIM="…": the records most like a passage, found by the passage's most distinctive terms.

Every engine resolves a `syntax.Similar` leaf the same way, so that they all list the same
records for it:

1. The candidate terms are the passage's index tokens (`text.passage_tokens`: the pairs of
   Chinese characters and the Latin words, without single characters), as the text fields
   hold them.
2. Each is scored by how often the passage holds it times its idf in the collection,
   ln(1 + (N - df + 0.5) / (df + 0.5)), where N is the number of records and df the records
   that hold the token.  The engine gives df through a `Frequencies` function: for each token,
   the largest of the numbers of records that hold it in one of the four text fields of TX=
   (title, abstract, claims, description).  Those are per-field document frequencies, which
   every engine keeps (tantivy's `Searcher.doc_freq`, the cluster's term counts), so all of
   them pick the same terms.
3. A token that no record holds finds nothing, and one held by more than half of the records
   tells them apart too little: both are left out while any other is left.  Of the rest the
   `SELECTED` best are kept, equal scores broken by the token itself (code point order).
4. The leaf becomes the OR of those tokens as TX= terms: it is matched as that OR, and its
   hits are ranked by the BM25 of those terms like the hits of any other command.
"""
from __future__ import annotations

import math
from collections import Counter
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from .syntax import SIMILAR_TERMS, And, Node, Not, Or, Similar, TextTerm
from .text import passage_tokens

# How many terms a passage is searched by (the parser counts each SIM= as that many).
SELECTED = SIMILAR_TERMS
# A token held by more than this share of the records is too common to be chosen.
COMMON_SHARE = 0.5

# The document frequency of each token (in the order given) and the number of records.
Frequencies = Callable[[Sequence[str]], Sequence[int]]


@dataclass(frozen=True)
class Chosen:
    token: str
    weight: int        # idf in thousandths


def idf(frequency: int, records: int) -> float:
    """The inverse document frequency of BM25 in the form of Lucene and tantivy."""
    return math.log(1 + (records - frequency + 0.5) / (frequency + 0.5))


def choose(passage: str, frequencies: Frequencies, records: int) -> list[Chosen]:
    """The terms the passage is searched by, best first."""
    counts = Counter(passage_tokens(passage))
    tokens = sorted(counts)
    found = dict(zip(tokens, frequencies(tokens), strict=True))
    usable = [token for token in tokens if 0 < found[token] <= records * COMMON_SHARE]
    if not usable:
        usable = [token for token in tokens if found[token] > 0] or tokens
    scored = sorted(usable, key=lambda token: (-counts[token] * idf(found[token], records), token))
    return [Chosen(token, round(1000 * idf(found[token], records))) for token in scored[:SELECTED]]


def holds_similar(tree: Node) -> bool:
    if isinstance(tree, Similar):
        return True
    if isinstance(tree, Not):
        return holds_similar(tree.operand)
    if isinstance(tree, And | Or):
        return any(holds_similar(operand) for operand in tree.operands)
    return False


def resolve(tree: Node, frequencies: Frequencies, records: int) -> Node:
    """The tree as the engines search it: each SIM= as the OR of its chosen terms."""
    if isinstance(tree, Similar):
        terms = [TextTerm("TX", term.token) for term in choose(tree.passage, frequencies, records)]
        return terms[0] if len(terms) == 1 else Or(tuple(terms))
    if isinstance(tree, Not):
        return Not(resolve(tree.operand, frequencies, records))
    if isinstance(tree, And):
        return And(tuple(resolve(operand, frequencies, records) for operand in tree.operands))
    if isinstance(tree, Or):
        return Or(tuple(resolve(operand, frequencies, records) for operand in tree.operands))
    return tree
