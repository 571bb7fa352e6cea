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
4. The leaf becomes the OR of those tokens as TX= terms, and is matched as that OR.

For the order of the hits each chosen term carries a weight, its idf in thousandths as an
integer (sums of integers are the same on every engine, where sums of fractions may differ in
their last bit): a hit's similarity is the sum of the weights of the chosen terms it holds in
any of the four fields.  Only the terms of a SIM= that is not under NOT carry a weight.
"""
from __future__ import annotations

import math
from collections import Counter
from collections.abc import Callable, Mapping, Sequence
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


@dataclass(frozen=True)
class Resolved:
    """A tree with every SIM= replaced by its terms, the weight of each term of a SIM= not
    under NOT (empty when there is none), and the chosen terms of each SIM= that every hit
    must share one of: the tree's SIM=, or one of its conjuncts."""
    tree: Node
    weights: Mapping[TextTerm, int]
    required: tuple[tuple[TextTerm, ...], ...] = ()


def holds_similar(tree: Node) -> bool:
    if isinstance(tree, Similar):
        return True
    if isinstance(tree, Not):
        return holds_similar(tree.operand)
    if isinstance(tree, And | Or):
        return any(holds_similar(operand) for operand in tree.operands)
    return False


def resolve(tree: Node, frequencies: Frequencies, records: int) -> Resolved:
    """The tree as the engines search it: each SIM= as the OR of its chosen terms."""
    weights: dict[TextTerm, int] = {}
    chosen_terms: dict[Similar, tuple[TextTerm, ...]] = {}

    def walk(node: Node, negated: bool) -> Node:
        if isinstance(node, Similar):
            chosen = choose(node.passage, frequencies, records)
            terms = [TextTerm("TX", term.token) for term in chosen]
            chosen_terms[node] = tuple(terms)
            if not negated:
                for term, pick in zip(terms, chosen, strict=True):
                    weights[term] = weights.get(term, 0) + pick.weight
            return terms[0] if len(terms) == 1 else Or(tuple(terms))
        if isinstance(node, Not):
            return Not(walk(node.operand, not negated))
        if isinstance(node, And):
            return And(tuple(walk(operand, negated) for operand in node.operands))
        if isinstance(node, Or):
            return Or(tuple(walk(operand, negated) for operand in node.operands))
        return node

    resolved = walk(tree, negated=False)
    conjuncts = tree.operands if isinstance(tree, And) else (tree,)
    required = tuple(chosen_terms[node] for node in conjuncts if isinstance(node, Similar))
    return Resolved(resolved, weights, required)
