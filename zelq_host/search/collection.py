"""The searchable patent collection: the records in SQLite, with a full-text index beside them.

The table `patents` holds each record as it is shown, beside the folded form of every text
column (see `text.fold`), with B-tree indexes on the publication date and the number.  The
FTS5 table `patents_fts` indexes the title, abstract, applicant and inventors as the tokens of
`text.index_text`, and the classification codes each as one token; it keeps no copy of the
text (content=''), only the index.  A second one, `patents_more`, does the same for the claims,
the description, the agents, the CPC and LOC codes, and the forms of the numbers that PN=, AN=
and PR= look up (see `records.number_tokens`).  A search runs the statements that `sql.search` writes for
the command: the hits closest first, with the limit in the SQL, and the count of all of them
from the same indexes.

The demo collection lives in memory; a user's collection is a file made by `importer`.  A file
that SQLite finds damaged during a search is never answered from: the search raises
`DamagedIndex`, after the collection has had the file rebuilt (see `open_index`).
"""
from __future__ import annotations

import json
import sqlite3
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path
from typing import Any

from . import integrity, similar, sql
from .proximity import near
from .records import Found, Patent, RecordRows, record_rows, tie_order
from .syntax import And, Node, Or, TextTerm, parse
from .text import count_matches, count_wildcard, fold

DATA_FILE = Path(__file__).parent.parent / "data" / "patents.json"
# A list bound from this on lists every hit; SQLite's integers end at 2**63.
_ALL = 1 << 62
# Records read by their row ids in one statement, below SQLite's limit of parameters.
_BY_ID = 500


def create(db: sqlite3.Connection) -> None:
    for statement in sql.SCHEMA:
        db.execute(statement)
    db.execute("INSERT INTO about VALUES ('schema', ?)", (sql.SCHEMA_VERSION,))


def insert(db: sqlite3.Connection, rows: list[RecordRows]) -> None:
    db.executemany(sql.INSERT_PATENT, (row.patent for row in rows))
    main = len(sql.FTS_COLUMNS) + 1
    db.executemany(sql.INSERT_TOKENS, (row.tokens[:main] for row in rows))
    db.executemany(sql.INSERT_MORE, ((row.tokens[0], *row.tokens[main:]) for row in rows))


def finish(db: sqlite3.Connection) -> None:
    """Build the B-tree indexes and merge the full-text index into one segment."""
    for statement in sql.FINISH:
        db.execute(statement)


def connect(target: str, *, uri: bool = False) -> sqlite3.Connection:
    """A connection that a `Collection` can search: with the matching function of the SQL."""
    db = sqlite3.connect(target, uri=uri, check_same_thread=True)
    db.create_function("zelq_count", 3, count_matches, deterministic=True)
    db.create_function("zelq_wildcard", 2, count_wildcard, deterministic=True)
    db.create_function("zelq_near", 7, near, deterministic=True)
    # The long texts (claims, description) are kept once, as shown, and folded when checked.
    db.create_function("zelq_fold", 1, fold, deterministic=True)
    return db


class DamagedIndex(Exception):
    """A search met a damaged index file; the message, one line for the user, says whether
    the index has been rebuilt."""


class Collection:
    """The searchable records; one per worker, used on the thread that made it."""

    def __init__(self, db: sqlite3.Connection,
                 reopen: Callable[[], sqlite3.Connection] | None = None,
                 mend: Callable[[], str] | None = None):
        """Search the tables of `db`, a connection made by `connect`; the collection owns it.
        A collection of a file has `reopen`, which connects to it again, and `mend`, which
        rebuilds the file and returns the line that says how that went."""
        self._db = db
        self._reopen = reopen
        self._mend = mend

    @classmethod
    def of_records(cls, records: Iterable[dict[str, Any]]) -> Collection:
        """The records (with the keys of patents.json), indexed in memory."""
        db = connect(":memory:")
        create(db)
        insert(db, [record_rows(serial, record)
                    for serial, record in enumerate(tie_order(records), start=1)])
        finish(db)
        return cls(db)

    @classmethod
    def from_file(cls, path: Path) -> Collection:
        """The records of a file in the form of patents.json, indexed in memory."""
        with open(path, encoding="utf-8") as handle:
            return cls.of_records(json.load(handle)["records"])

    @classmethod
    def demo(cls) -> Collection:
        """The fictional demo set that comes with the program."""
        return cls.from_file(DATA_FILE)

    @classmethod
    def open_index(cls, path: Path, mend: Callable[[], str] | None = None) -> Collection:
        """The collection of an index file made by `importer`, opened for reading only.  A
        search that finds the file damaged calls `mend` (with the file closed), which rebuilds
        it and returns the line that says so, and raises `DamagedIndex` with that line."""
        address = f"{path.resolve().as_uri()}?mode=ro"
        return cls(connect(address, uri=True), lambda: connect(address, uri=True), mend)

    def close(self) -> None:
        self._db.close()

    def __len__(self) -> int:
        count: int = self._db.execute(sql.COUNT_ALL).fetchone()[0]
        return count

    def date_range(self) -> tuple[str, str]:
        """The first and the last publication date of the records ("" for none), read from
        the date index."""
        # Each end a subquery of its own: SQLite then reads it off one end of the index,
        # where min and max side by side would scan the table.
        first, last = self._db.execute(
            "SELECT (SELECT min(publication_date) FROM patents WHERE publication_date > ''),"
            " (SELECT max(publication_date) FROM patents)").fetchone()
        return first or "", last or ""

    def source(self) -> str | None:
        """The path of the file the index was imported from; None for records indexed in
        memory."""
        row = self._db.execute("SELECT value FROM about WHERE key = 'source'").fetchone()
        return None if row is None else str(row[0])

    def search(self, command: str) -> list[Patent]:
        """Every record that the command matches, closest first; `syntax.QueryError` if the
        command does not parse."""
        return self.find(command, None).hits

    def find(self, command: str, limit: int | None) -> Found:
        """The first `limit` hits (all of them for None), closest first, and their total;
        `syntax.QueryError` if the command does not parse."""
        return self.find_tree(parse(command), limit)

    def find_tree(self, tree: Node, limit: int | None) -> Found:
        """`find` for a command already parsed."""
        try:
            return self._find(tree, limit)
        except sqlite3.DatabaseError as error:
            if self._reopen is None or not integrity.is_damage(error):
                raise
        # Closed first: a file that is open cannot be replaced on Windows.
        self._db.close()
        line = self._mend() if self._mend is not None else "索引檔已損壞"
        self._db = self._reopen()
        raise DamagedIndex(line)

    def frequencies(self, tokens: Sequence[str]) -> list[int]:
        """For each index token, the most records that hold it in one of the four text fields
        of TX= (see `similar`)."""
        for statement in sql.VOCABULARY:
            self._db.execute(statement)
        return [self._db.execute(sql.TOKEN_FREQUENCY, (token,)).fetchone()[0]
                for token in tokens]

    def _find(self, tree: Node, limit: int | None) -> Found:
        if limit is not None and limit >= _ALL:
            limit = None
        if similar.holds_similar(tree):
            resolved = similar.resolve(tree, self.frequencies, len(self))
            if resolved.weights:
                return self._find_similar(resolved, limit)
            tree = resolved.tree
        statements = sql.search(tree)
        statement, params = statements.count
        total: int = self._db.execute(statement, params).fetchone()[0]
        hits: list[Patent] = []
        for statement, params in statements.lists:
            wanted = -1 if limit is None else limit - len(hits)
            # Once every hit is listed, the statements left have nothing to give.
            if wanted == 0 or len(hits) == total:
                break
            hits += (Patent(*row) for row in self._db.execute(statement, (*params, wanted)))
        return Found(total, hits)

    def _find_similar(self, resolved: similar.Resolved, limit: int | None) -> Found:
        """The hits of a tree with SIM= terms, the most similar first: by the summed weights of
        the chosen terms each holds, then in the order of the row ids (newest, lower number)."""
        held: dict[TextTerm, set[int]] = {}
        scores: Counter[int] = Counter()
        for term, weight in resolved.weights.items():
            statement, params = sql.holders(term)
            held[term] = {rowid for (rowid,) in self._db.execute(statement, params)}
            for rowid in held[term]:
                scores[rowid] += weight
        ids = self._similar_hits(resolved, held)
        ids.sort(key=lambda rowid: (-scores[rowid], rowid))
        listed = ids if limit is None else ids[:limit]
        found: dict[int, Patent] = {}
        for start in range(0, len(listed), _BY_ID):
            chunk = listed[start:start + _BY_ID]
            for rowid, *row in self._db.execute(sql.records_by_id(len(chunk)), chunk):
                found[rowid] = Patent(*row)
        return Found(len(ids), [found[rowid] for rowid in listed])

    def _similar_hits(self, resolved: similar.Resolved, held: dict[TextTerm, set[int]]) -> list[int]:
        """The row ids of the hits.  Where every hit must share a term of a SIM=, they are the
        records that hold one (already read) and meet the other conditions: the OR of many
        terms of two tables would otherwise be tested record by record."""
        tree = resolved.tree
        if not resolved.required:
            return self._ids(tree)
        hits = set.intersection(*(set().union(*(held[term] for term in terms))
                                  for terms in resolved.required))
        conjuncts = tree.operands if isinstance(tree, And) else (tree,)
        required = {terms[0] if len(terms) == 1 else Or(terms) for terms in resolved.required}
        rest = [node for node in conjuncts if node not in required]
        if rest:
            hits &= set(self._ids(rest[0] if len(rest) == 1 else And(tuple(rest))))
        return list(hits)

    def _ids(self, tree: Node) -> list[int]:
        statement, params = sql.hit_ids(tree)
        return [row[0] for row in self._db.execute(statement, params)]
