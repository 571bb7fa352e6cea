"""Everything the engine says in SQL: the tables and indexes of a collection, and the search of
a command's tree, from its WHERE clause to the counting and the order of the hits.

The records are searched through the FTS5 index of `text.index_text`.  A term is a phrase of
the same tokens.  Where that phrase finds exactly what the regular expression of
`text.count_matches` finds (one word, or one run of Chinese characters), the index
answers alone; otherwise the phrase finds a superset of the records and `count_matches` checks
each of them, so the hits are always those of the matching rules.  A proximity pair is found
the same way: the records with both phrases in the field are its candidates, and
`proximity.near` (the SQL function `zelq_near`) checks each of its texts on its own.

The claims, the description, the agents, the CPC and LOC codes and the number forms of PN=,
AN= and PR= are in a second FTS5 table, `patents_more`, without prefix indexes: the lists of
their tokens are long, and in the first table they would lengthen the lists that every search
of the title and abstract reads.  A term of CL=, DE=, AG= (and the second half of TX=) is
looked up there, as a set of row ids beside the first table's query.

Closest first: the hits with a term of the command in the title and also in another column the
term searches, then in the title only, then only elsewhere, then the rest; within each of these
tiers the newest publication first, then the lower number.  The row ids are given in exactly
that date-and-number order, so a tier is an FTS5 query read in row-id order and only as far as
the list needs, however many records it matches.
"""
from __future__ import annotations

import re
from collections.abc import Callable
from dataclasses import dataclass

from .proximity import kind
from .records import FOLDED_COLUMNS, Patent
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
from .text import BOUNDARY, PIECE_RE, has_country, run_tokens

# The FTS5 columns, in the order of the table, and the staged columns they are filled from.
FTS_COLUMNS = ("title", "abstract", "applicant", "inventors", "ipc")
FTS_SOURCE = ("title_t", "abstract_t", "applicant_t", "inventors_t", "ipc_t")
# The same of the second table.
MORE_COLUMNS = ("claims", "description", "agent", "cpc", "loc", "numbers")
MORE_SOURCE = tuple(f"{column}_t" for column in MORE_COLUMNS)
# Every staged token column, in the order of `RecordRows.tokens` after its row id.
STAGED_SOURCE = FTS_SOURCE + MORE_SOURCE
COLUMNS = Patent._fields + FOLDED_COLUMNS
# Written into the index file; a file of another layout is imported again.
SCHEMA_VERSION = 5
# FTS5 takes the tokens apart at white space only: every other character may be part of one.
_TOKENIZE = "unicode61 remove_diacritics 0 categories 'L* N* M* P* S* C*'"

SCHEMA = (
    f"CREATE TABLE patents (id INTEGER PRIMARY KEY, "
    f"{', '.join(f'{column} TEXT NOT NULL' for column in COLUMNS)})",
    "CREATE TABLE about (key TEXT PRIMARY KEY, value) WITHOUT ROWID",
)
# Made after the records are in: one sort instead of a B-tree kept up row by row.  The first
# and last publication dates are read off it.
INDEXES = ("CREATE INDEX patents_by_date ON patents (publication_date DESC, number)",)
INSERT_PATENT = f"INSERT INTO patents VALUES ({', '.join('?' * (len(COLUMNS) + 1))})"
FINISH = (*INDEXES, "ANALYZE")
COUNT_ALL = "SELECT count(*) FROM patents"

_SHOWN = ", ".join(f"p.{column}" for column in Patent._fields)

# The fields of the first FTS5 table, by the columns a term of each searches there.
_FTS_FIELDS = {None: "{title abstract}", "TI": "title", "AB": "abstract", "PA": "applicant",
               "IN": "inventors"}
# The only table and column names that ever reach the SQL text; they come from here, never
# from a command.  For each text field: where it is looked up (table, its FTS5 columns) and
# the folded text a candidate is checked in.
_MAIN, _MORE = "patents_fts", "patents_more"
_SOURCES: dict[str | None, tuple[tuple[str, str, tuple[str, ...]], ...]] = {
    None: ((_MAIN, "{title abstract}", ("p.title_f", "p.abstract_f")),),
    "TI": ((_MAIN, "title", ("p.title_f",)),),
    "AB": ((_MAIN, "abstract", ("p.abstract_f",)),),
    "PA": ((_MAIN, "applicant", ("p.applicant_f",)),),
    "IN": ((_MAIN, "inventors", ("p.inventors_f",)),),
    "CL": ((_MORE, "claims", ("zelq_fold(p.claims)",)),),
    "DE": ((_MORE, "description", ("zelq_fold(p.description)",)),),
    "AG": ((_MORE, "agent", ("zelq_fold(p.agent)",)),),
    "TX": ((_MAIN, "{title abstract}", ("p.title_f", "p.abstract_f")),
           (_MORE, "{claims description}", ("zelq_fold(p.claims)", "zelq_fold(p.description)"))),
}
_DATE_COLUMNS = {"PD": "p.publication_date", "AD": "p.filing_date"}
_IN_INDEX = "p.id IN (SELECT rowid FROM patents_fts WHERE patents_fts MATCH ?)"
_IN_MORE = "p.id IN (SELECT rowid FROM patents_more WHERE patents_more MATCH ?)"


def _quoted(text: str) -> str:
    return '"{}"'.format(text.replace('"', '""'))


def phrase_tokens(term: TextTerm) -> tuple[list[str], bool] | None:
    """The index tokens of the phrase that finds every record the term matches, and whether
    the last of them is a prefix (None: no token to look up)."""
    needle = term.needle
    tokens: list[str] = []
    prefix = False
    after_han = False
    for piece in PIECE_RE.finditer(needle):
        word, han = piece.groups()
        at_end = piece.end() == len(needle)
        # Between two runs of Chinese the text holds the boundary token, as the term does.
        if han and after_han:
            tokens.append(BOUNDARY)
        after_han = han is not None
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


def _phrase(term: TextTerm, columns: str | None = None) -> str | None:
    """An FTS5 phrase that finds every record the term matches (None: no token to look up),
    in the columns of its field or in `columns`."""
    columns = columns or _FTS_FIELDS[term.field]
    if term.wildcard:
        # The words that start with the letters before the first wildcard, if any.
        head = re.split(r"[*?]", term.needle, maxsplit=1)[0]
        return f"{columns} : {_quoted(head)} *" if head else None
    if (phrase := phrase_tokens(term)) is None:
        return None
    tokens, prefix = phrase
    return f'{columns} : "{" ".join(tokens)}"' + (" *" if prefix else "")


def _exact(term: TextTerm) -> bool:
    """Whether the phrase of the term finds exactly what `count_matches` finds: that of one
    word, or of one run of Chinese (a single character by its prefix query)."""
    return not term.wildcard and PIECE_RE.fullmatch(term.needle) is not None


def _balanced(joiner: str, parts: list[str]) -> str:
    """The parts joined, parenthesised as a balanced tree so that the nesting that SQLite and
    FTS5 parse grows with the logarithm of their number."""
    if len(parts) == 1:
        return parts[0]
    middle = len(parts) // 2
    return (f"({_balanced(joiner, parts[:middle])}){joiner}"
            f"({_balanced(joiner, parts[middle:])})")


def _and_not(positive: list[str], negative: list[str]) -> str:
    """The FTS5 expression of every positive part and none of the negative ones."""
    expression = _balanced(" AND ", positive)
    if negative:
        expression = f"({expression}) NOT ({_balanced(' OR ', negative)})"
    return expression


def _main_leaf(node: Node) -> str | None:
    if isinstance(node, TextTerm):
        return _phrase(node) if node.field in _FTS_FIELDS and _exact(node) else None
    if isinstance(node, Classification) and node.field == "IPC":
        # The codes are tokens of their own, so "starts with" is a prefix query.
        return f"ipc : {_quoted(node.prefix)} *"
    return None


def _more_leaf(node: Node) -> str | None:
    if isinstance(node, TextTerm):
        sources = _SOURCES[node.field]
        if len(sources) == 1 and sources[0][0] == _MORE and _exact(node):
            return _phrase(node, sources[0][1])
        return None
    if isinstance(node, Classification) and node.field != "IPC":
        return f"{node.field.lower()} : {_quoted(node.prefix)} *"
    if isinstance(node, PublicationNumber) and node.field != "PN":
        return _number_phrase(node)
    return None


def _fts(node: Node, leaf: Callable[[Node], str | None] = _main_leaf) -> str | None:
    """The node as one FTS5 expression of the first table (or of the table whose leaves `leaf`
    gives) that finds exactly its records, or None."""
    if isinstance(node, Or):
        parts = [_fts(operand, leaf) for operand in node.operands]
        return None if None in parts else _balanced(" OR ", parts)  # type: ignore[arg-type]
    if isinstance(node, And):
        positive, negative = [], []
        for operand in node.operands:
            if isinstance(operand, Not):
                part = _fts(operand.operand, leaf)
                negative.append(part)
            else:
                part = _fts(operand, leaf)
                positive.append(part)
            if part is None:
                return None
        # FTS5 has no NOT of its own, only "a NOT b": a conjunction needs a positive part.
        if not positive:
            return None
        return _and_not(positive, negative)  # type: ignore[arg-type]
    return leaf(node)


@dataclass(frozen=True)
class SqlQuery:
    """A search over `patents AS p` and the FTS5 table `patents_fts` beside it.

    When `match` is set, it is the FTS5 expression that selects the candidates and `where`
    (possibly empty) narrows them; otherwise `where` alone selects.  `in_title` finds the
    records with one of the command's terms in the title, `elsewhere` those with one in
    another column that the term searches (None: no such term); the ranking is built on them.
    """
    match: str | None
    where: str
    params: tuple[object, ...]
    in_title: str | None
    elsewhere: str | None
    table: str = _MAIN     # the FTS5 table of `match`


def compile_query(node: Node) -> SqlQuery:
    """The command's tree as SQL, with every value of the command a bound parameter."""
    conjuncts = node.operands if isinstance(node, And) else (node,)
    in_title, elsewhere = _rank_parts(node)
    whole = _fts(node)
    if whole is not None:
        return SqlQuery(whole, "", (), in_title, elsewhere)
    # A command of the second table's fields alone (CL=電池, AN=…): read like the first's.
    if in_title is None and elsewhere is None and (more := _fts(node, _more_leaf)) is not None:
        return SqlQuery(more, "", (), None, None, _MORE)
    positive: list[str] = []
    negative: list[str] = []
    rest: list[Node] = []
    verified: list[TextTerm | Near] = []
    for operand in conjuncts:
        if (part := _fts(operand)) is not None:
            positive.append(part)
        elif (isinstance(operand, TextTerm) and operand.field in _FTS_FIELDS
              and (part := _phrase(operand)) is not None):
            positive.append(part)
            verified.append(operand)
        elif isinstance(operand, Not) and (part := _fts(operand.operand)) is not None:
            negative.append(part)
        elif (isinstance(operand, Near) and operand.field in _FTS_FIELDS
              and (part := _near_candidates(operand, _FTS_FIELDS[operand.field])) is not None):
            positive.append(part)
            verified.append(operand)
        else:
            rest.append(operand)
    params: list[object] = []
    tests = [_verify(term, params) if isinstance(term, TextTerm) else
             _near_test(term, params, _SOURCES[term.field][0][2]) for term in verified]
    if positive:
        match = _and_not(positive, negative)
        tests += [_where(operand, params) for operand in rest]
        return SqlQuery(match, _balanced(" AND ", tests) if tests else "", tuple(params),
                        in_title, elsewhere)
    tests = [_where(operand, params) for operand in conjuncts]
    return SqlQuery(None, _balanced(" AND ", tests), tuple(params), in_title, elsewhere)


# Where a term of each field counts for the ranking: the title, and the other columns.
# The fields of the second table do not count (TX= counts by its title and abstract).
_RANK_COLUMNS = {None: ("title", "abstract"), "TI": ("title", None), "AB": (None, "abstract"),
                 "PA": (None, "applicant"), "IN": (None, "inventors"),
                 "TX": ("title", "abstract"), "CL": (None, None), "DE": (None, None),
                 "AG": (None, None)}


def _rank_parts(node: Node) -> tuple[str | None, str | None]:
    title: list[str] = []
    other: list[str] = []
    for term in dict.fromkeys(_positive_terms(node)):
        for columns, parts in zip(_RANK_COLUMNS[term.field], (title, other), strict=True):
            if columns is not None and (phrase := _phrase(term, columns)) is not None:
                parts.append(phrase)
    return (_balanced(" OR ", title) if title else None,
            _balanced(" OR ", other) if other else None)


def _verify(term: TextTerm, params: list[object],
            columns: tuple[str, ...] | None = None) -> str:
    """The test of each candidate by the regular expression of the term, in the folded texts of
    its field or in `columns`."""
    tests = []
    for column in columns or _SOURCES[term.field][0][2]:
        if term.wildcard:
            tests.append(f"zelq_wildcard({column}, ?) > 0")
            params.append(term.needle)
        else:
            tests.append(f"zelq_count({column}, ?, ?) > 0")
            params += [term.needle, int(term.truncated)]
    return _balanced(" OR ", tests)


def _text_where(term: TextTerm, params: list[object]) -> str:
    parts = []
    for table, fts_columns, folded in _SOURCES[term.field]:
        phrase = _phrase(term, fts_columns)
        if phrase is None:
            parts.append(_verify(term, params, folded))
            continue
        params.append(phrase)
        lookup = _IN_INDEX if table == _MAIN else _IN_MORE
        parts.append(lookup if _exact(term) else f"{lookup} AND ({_verify(term, params, folded)})")
    return _balanced(" OR ", parts)


def _near_test(node: Near, params: list[object], columns: tuple[str, ...]) -> str:
    """The test of each candidate by `proximity.near`, in each of the folded texts on its own."""
    tests = []
    for column in columns:
        tests.append(f"zelq_near({column}, ?, ?, ?, ?, ?, ?) > 0")
        params += [node.left.needle, kind(node.left), node.right.needle, kind(node.right),
                   node.distance, int(node.ordered)]
    return _balanced(" OR ", tests)


def _near_candidates(node: Near, columns: str) -> str | None:
    """The FTS5 expression of the records with both terms' phrases in `columns` (None: neither
    term has a token to look up)."""
    phrases = [phrase for term in (node.left, node.right)
               if (phrase := _phrase(term, columns)) is not None]
    return _balanced(" AND ", phrases) if phrases else None


def _near_where(node: Near, params: list[object]) -> str:
    parts = []
    for table, fts_columns, folded in _SOURCES[node.field]:
        candidates = _near_candidates(node, fts_columns)
        if candidates is None:
            parts.append(_near_test(node, params, folded))
            continue
        params.append(candidates)
        lookup = _IN_INDEX if table == _MAIN else _IN_MORE
        parts.append(f"{lookup} AND ({_near_test(node, params, folded)})")
    return _balanced(" OR ", parts)


def _number_phrase(node: PublicationNumber) -> str:
    """AN= and PR=, and the forms of PN= without the country code: tokens of `numbers`."""
    return (f"numbers : {_quoted(f'{node.field.lower()}:{node.value}')}"
            + (" *" if node.truncated else ""))


def _number_where(node: PublicationNumber, params: list[object]) -> str:
    params.append(_number_phrase(node))
    return _IN_MORE


def _number_columns(node: PublicationNumber, params: list[object]) -> str:
    """PN= in the number columns of the records."""
    # A granted patent is found by its publication number too.
    if node.truncated:
        following = _following(node.value)
        if following is None:
            params += [node.value, node.value]
            return "(instr(p.number_f, ?) = 1 OR instr(p.pub_number_f, ?) = 1)"
        # The numbers that start with the value, as ranges of the number indexes.
        params += [node.value, following, node.value, following]
        return ("((p.number_f >= ? AND p.number_f < ?) OR "
                "(p.pub_number_f >= ? AND p.pub_number_f < ?))")
    params += [node.value] * 4
    return ("(p.number_f = ? OR p.number_base_f = ? OR p.pub_number_f = ? "
            "OR p.pub_number_base_f = ?)")


def _where(node: Node, params: list[object]) -> str:
    if (whole := _fts(node)) is not None:
        params.append(whole)
        return _IN_INDEX
    if isinstance(node, TextTerm):
        return _text_where(node, params)
    if isinstance(node, Near):
        return _near_where(node, params)
    if isinstance(node, Classification):
        params.append(f"{node.field.lower()} : {_quoted(node.prefix)} *")
        return _IN_MORE
    if isinstance(node, PatentType):
        params.append(node.value)
        return "p.patent_type = ?"
    if isinstance(node, PublicationNumber) and node.field != "PN":
        return _number_where(node, params)
    if isinstance(node, PublicationNumber):
        tests = [_number_columns(node, params)]
        if not has_country(node.value):
            # The number without its country code is found in the second table.
            tests.append(_number_where(node, params))
        return _balanced(" OR ", tests)
    if isinstance(node, DateRange):
        column = _DATE_COLUMNS[node.field]
        tests = []
        if node.start:
            tests.append(f"{column} >= ?")
            params.append(node.start.isoformat())
        else:
            # A record without the date ("") is in no range, open-ended ones too.
            tests.append(f"{column} > ''")
        if node.end:
            tests.append(f"{column} <= ?")
            params.append(node.end.isoformat())
        return "(" + " AND ".join(tests) + ")"
    if isinstance(node, Not):
        return f"NOT ({_where(node.operand, params)})"
    assert isinstance(node, (And, Or))
    joiner = " AND " if isinstance(node, And) else " OR "
    return _balanced(joiner, [_where(operand, params) for operand in node.operands])


def _following(prefix: str) -> str | None:
    """The first string after every string that starts with `prefix` (in code point order,
    which is SQLite's order of UTF-8 text), or None at the end of the code points."""
    last = ord(prefix[-1]) + 1
    if last > 0x10FFFF:
        return None
    if 0xD800 <= last <= 0xDFFF:
        last = 0xE000
    return prefix[:-1] + chr(last)


def _positive_terms(node: Node) -> list[TextTerm]:
    if isinstance(node, TextTerm):
        return [node]
    if isinstance(node, Near):
        return [node.left, node.right]
    if isinstance(node, (And, Or)):
        return [term for operand in node.operands for term in _positive_terms(operand)]
    return []


# --- the statements of a search ----------------------------------------------------------------

@dataclass(frozen=True)
class Search:
    """The statements that `collection` runs for one command: `count` gives the number of all
    hits; each of `lists`, in order, gives the next hits closest first, and takes one more
    parameter, the LIMIT (-1 for no limit).  They are run in turn until the list is full or
    holds every hit."""
    count: tuple[str, tuple[object, ...]]
    lists: list[tuple[str, tuple[object, ...]]]


def search(node: Node) -> Search:
    """The statements of the command's tree, every value of the command a bound parameter."""
    sql = compile_query(node)
    if sql.match is None:
        return _search_records(sql)
    table = sql.table
    source = (f"FROM {table} JOIN patents p ON p.id = {table}.rowid "
              f"WHERE {table} MATCH ?" + (f" AND ({sql.where})" if sql.where else ""))
    if sql.where:
        count = (f"SELECT count(*) {source}", (sql.match, *sql.params))
    else:
        # Counted from the full-text index alone, without reading a record.
        count = (f"SELECT count(*) FROM {table} WHERE {table} MATCH ?", (sql.match,))
    # The tiers are disjoint and cover every candidate; within one, the order of the row ids
    # is the order of the dates, so each is read only as far as the list needs.
    listed = f"SELECT {_SHOWN} {source} ORDER BY {table}.rowid LIMIT ?"
    return Search(count, [(listed, (tier, *sql.params))
                          for tier in _tiers(sql.match, sql.in_title, sql.elsewhere)])


def _search_records(sql: SqlQuery) -> Search:
    source = f"FROM patents p WHERE {sql.where}"
    tiers = []
    params: list[object] = list(sql.params)
    for expression, weight in ((sql.in_title, 2), (sql.elsewhere, 1)):
        if expression is not None:
            tiers.append(f"(p.id IN (SELECT rowid FROM patents_fts "
                         f"WHERE patents_fts MATCH ?)) * {weight}")
            params.append(expression)
    # The order of the row ids, spelled so that the date index can give it.
    order = "p.publication_date DESC, p.number"
    if tiers:
        order = f"{' + '.join(tiers)} DESC, {order}"
    return Search((f"SELECT count(*) {source}", sql.params),
                  [(f"SELECT {_SHOWN} {source} ORDER BY {order} LIMIT ?", tuple(params))])


def _tiers(match: str, in_title: str | None, elsewhere: str | None) -> list[str]:
    """The candidates of `match` in the order of closeness: a term in the title and elsewhere,
    in the title only, elsewhere only, neither."""
    if in_title and elsewhere:
        return [f"({match}) AND ({in_title}) AND ({elsewhere})",
                f"(({match}) AND ({in_title})) NOT ({elsewhere})",
                f"(({match}) AND ({elsewhere})) NOT ({in_title})",
                f"({match}) NOT (({in_title}) OR ({elsewhere}))"]
    if in_title or elsewhere:
        return [f"({match}) AND ({in_title or elsewhere})",
                f"({match}) NOT ({in_title or elsewhere})"]
    return [match]


# --- SIM=: the frequencies of tokens, and the hits of a ranked search ------------------------

# The vocabulary of each full-text table, per column, in the connection's own temporary schema
# (an index file is opened read-only): FTS5 counts the records of a token from its list.
VOCABULARY = (
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.zelq_vocabulary USING "
    "fts5vocab(main, patents_fts, col)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.zelq_vocabulary_more USING "
    "fts5vocab(main, patents_more, col)",
)
# The most records that hold the token in one of the four text fields of TX=.
TOKEN_FREQUENCY = (
    "SELECT coalesce(max(doc), 0) FROM ("
    "SELECT doc FROM temp.zelq_vocabulary WHERE term = ?1 AND col IN ('title', 'abstract') "
    "UNION ALL SELECT doc FROM temp.zelq_vocabulary_more "
    "WHERE term = ?1 AND col IN ('claims', 'description'))")


def hit_ids(node: Node) -> tuple[str, tuple[object, ...]]:
    """The statement that gives the row id of every hit of the tree, in no particular order."""
    sql = compile_query(node)
    if sql.match is None:
        return f"SELECT p.id FROM patents p WHERE {sql.where}", sql.params
    table = sql.table
    if not sql.where:
        return f"SELECT rowid FROM {table} WHERE {table} MATCH ?", (sql.match,)
    return (f"SELECT p.id FROM {table} JOIN patents p ON p.id = {table}.rowid "
            f"WHERE {table} MATCH ? AND ({sql.where})", (sql.match, *sql.params))


def holders(term: TextTerm) -> tuple[str, tuple[object, ...]]:
    """The statement that gives the row ids of the records in which the term (one token) stands
    in a field that it searches."""
    parts, params = [], []
    for table, columns, _ in _SOURCES[term.field]:
        phrase = _phrase(term, columns)
        assert phrase is not None and _exact(term)
        parts.append(f"SELECT rowid FROM {table} WHERE {table} MATCH ?")
        params.append(phrase)
    return " UNION ".join(parts), tuple(params)


def records_by_id(count: int) -> str:
    """The statement that reads `count` records by their row ids (one parameter each)."""
    return f"SELECT p.id, {_SHOWN} FROM patents p WHERE p.id IN ({', '.join('?' * count)})"
