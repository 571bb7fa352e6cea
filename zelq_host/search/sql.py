"""The records' tables in SQLite, and the phrase of index tokens by which a term is looked up.

A collection keeps its records, as shown, in the table `patents` (see `collection`); what is
searched is in the full-text index of `ranked`.  `phrase_tokens` gives the tokens of
`text.index_text` that find every record a term matches, for the embedded index and for the
cluster (`opensearch.dsl`), which hold the same tokens.
"""
from __future__ import annotations

from .records import FOLDED_COLUMNS, Patent
from .syntax import And, Near, Node, Or, TextTerm
from .text import PIECE_RE, run_tokens

# The token columns of `records.record_rows` after its row id, as the cluster's index names
# its fields: those of the title and abstract side, and the others.
FTS_COLUMNS = ("title", "abstract", "applicant", "inventors", "ipc")
MORE_COLUMNS = ("claims", "description", "agent", "cpc", "loc", "numbers")
COLUMNS = Patent._fields + FOLDED_COLUMNS
# Written into the index file; a file of another layout is imported again.
SCHEMA_VERSION = 8

SCHEMA = (
    f"CREATE TABLE patents (id INTEGER PRIMARY KEY, "
    f"{', '.join(f'{column} TEXT NOT NULL' for column in COLUMNS)})",
    "CREATE TABLE about (key TEXT PRIMARY KEY, value) WITHOUT ROWID",
    # The place of each row id in the tie order, four bytes each (see `collection.finish`).
    "CREATE TABLE tie_ranks (ranks BLOB NOT NULL)",
)
# Made after the records are in: one sort instead of a B-tree kept up row by row.  The first
# and last publication dates are read off it.
INDEXES = ("CREATE INDEX patents_by_date ON patents (publication_date DESC, number)",)
INSERT_PATENT = f"INSERT INTO patents VALUES ({', '.join('?' * (len(COLUMNS) + 1))})"
FINISH = (*INDEXES, "ANALYZE")
# The row ids in the tie order of `records.tie_order`, read off the date index.
TIE_ORDER = "SELECT id FROM patents ORDER BY publication_date DESC, number"
COUNT_ALL = "SELECT count(*) FROM patents"


def phrase_tokens(term: TextTerm) -> tuple[list[str], bool] | None:
    """The index tokens of the phrase that finds every record the term matches, and whether
    the last of them is a prefix (None: no token to look up)."""
    needle = term.needle
    tokens: list[str] = []
    prefix = False
    for piece in PIECE_RE.finditer(needle):
        word, han = piece.groups()
        at_end = piece.end() == len(needle)
        # The indexes hold no boundary between two runs of Chinese (`text.without_boundaries`):
        # the runs stand side by side, each ending on the token of its last character.
        if word:
            tokens.append(word)
            prefix = at_end and term.truncated
        elif not at_end:
            # Something other than Chinese follows in the term, so the run of the text ends
            # with it too, on the token of its last character alone.
            tokens.extend(run_tokens(han))
        elif len(han) > 1:
            # The run of the text may go on: the pairs, without the token of the last one.
            tokens.extend(run_tokens(han)[:-1])
            prefix = False
        else:
            # A last character by itself starts a token of the text: alone at the end of a
            # run, or the first half of a pair when the text goes on with Chinese.
            tokens.append(han)
            prefix = True
    if not tokens:
        return None
    return tokens, prefix


def _exact(term: TextTerm) -> bool:
    """Whether the phrase of the term finds exactly what `count_matches` finds: that of one
    word, or of one run of Chinese (a single character by its prefix query)."""
    return not term.wildcard and PIECE_RE.fullmatch(term.needle) is not None



# Where a term of each field counts for the ranking: the title, and the other columns.
# The fields of the second table do not count (TX= counts by its title and abstract).
_RANK_COLUMNS = {None: ("title", "abstract"), "TI": ("title", None), "AB": (None, "abstract"),
                 "PA": (None, "applicant"), "IN": (None, "inventors"),
                 "TX": ("title", "abstract"), "CL": (None, None), "DE": (None, None),
                 "AG": (None, None)}


def _positive_terms(node: Node) -> list[TextTerm]:
    if isinstance(node, TextTerm):
        return [node]
    if isinstance(node, Near):
        return [node.left, node.right]
    if isinstance(node, (And, Or)):
        return [term for operand in node.operands for term in _positive_terms(operand)]
    return []
