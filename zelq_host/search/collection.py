"""The searchable patent collection: the records in SQLite, with a full-text index beside them.

The table `patents` holds each record as it is shown, beside the folded form of every text
column (see `query.fold`), with B-tree indexes on the publication date and the number.  The
FTS5 table `patents_fts` indexes the title, abstract, applicant and inventors as the tokens of
`query.index_text`, and the classification codes each as one token; it keeps no copy of the
text (content=''), only the index.  A search runs
the SQL of `query.compile_query`, takes the hits closest first with the limit in the SQL, and
counts all of them from the same indexes.

Closest first: the hits with a term of the command in the title and also in another column the
term searches, then in the title only, then only elsewhere, then the rest; within each of these
tiers the newest publication first, then the lower number.  The row ids are given in exactly
that date-and-number order, so a tier is an FTS5 query read in row-id order and only as far as
the list needs, however many records it matches.

The demo collection lives in memory; a user's collection is a file made by `importer`.
"""
from __future__ import annotations

import json
import re
import sqlite3
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NamedTuple

from . import query

DATA_FILE = Path(__file__).with_name("data") / "patents.json"
# Written into the index file; a file of another layout is imported again.
SCHEMA_VERSION = 2


class Patent(NamedTuple):
    number: str
    title: str
    abstract: str
    applicant: str
    inventors: str          # "; " between names
    ipc: str                # "; " between codes
    filing_date: str        # YYYY-MM-DD
    publication_date: str   # YYYY-MM-DD


@dataclass(frozen=True)
class Found:
    """The listed hits of a search, closest first, and how many records matched in all."""
    total: int
    hits: list[Patent]


# The folded columns, in the order in which `record_rows` gives them.
_FOLDED = ("number_f", "number_base_f", "title_f", "abstract_f", "applicant_f", "inventors_f")
COLUMNS = Patent._fields + _FOLDED
# What the FTS5 columns are filled from, in the order of `query.FTS_COLUMNS`.
FTS_SOURCE = ("title_t", "abstract_t", "applicant_t", "inventors_t", "ipc_t")
# A list bound from this on lists every hit; SQLite's integers end at 2**63.
_ALL = 1 << 62
_SHOWN = ", ".join(f"p.{column}" for column in Patent._fields)
# FTS5 takes the tokens apart at white space only: every other character may be part of one.
_TOKENIZE = "unicode61 remove_diacritics 0 categories 'L* N* M* P* S* C*'"

SCHEMA = (
    f"CREATE TABLE patents (id INTEGER PRIMARY KEY, "
    f"{', '.join(f'{column} TEXT NOT NULL' for column in COLUMNS)})",
    f"CREATE VIRTUAL TABLE patents_fts USING fts5({', '.join(query.FTS_COLUMNS)}, "
    f"content='', tokenize=\"{_TOKENIZE}\", prefix='1 2 3')",
    "CREATE TABLE about (key TEXT PRIMARY KEY, value) WITHOUT ROWID",
)
# Made after the records are in: one sort each instead of a B-tree kept up row by row.
INDEXES = (
    "CREATE INDEX patents_by_date ON patents (publication_date DESC, number)",
    "CREATE INDEX patents_by_number ON patents (number_f)",
    "CREATE INDEX patents_by_base_number ON patents (number_base_f)",
)


def folded_number(number: str) -> str:
    return re.sub(r"[\s-]", "", query.fold(number))


def record_rows(serial: int, record: dict[str, Any]) -> tuple[tuple[Any, ...], tuple[Any, ...]]:
    """The row of `patents` and of `patents_fts` for one record with the keys of patents.json
    (inventors and ipc as lists)."""
    inventors = "; ".join(record["inventors"])
    patent = Patent(
        number=record["number"], title=record["title"], abstract=record["abstract"],
        applicant=record["applicant"], inventors=inventors, ipc="; ".join(record["ipc"]),
        filing_date=record["filing_date"], publication_date=record["publication_date"])
    number = folded_number(patent.number)
    # The kind code (A, B, B1 ...) at the end is optional in a PN= search.
    number_base = re.sub(r"[a-z]\d?$", "", number)
    # Each code one token, without its spaces: IPC= is a prefix query on them.
    codes = " ".join("".join(query.fold(code).split()) for code in record["ipc"])
    title, abstract = query.fold(patent.title), query.fold(patent.abstract)
    applicant, inventors_f = query.fold(patent.applicant), query.fold(inventors)
    index_text = query.index_text
    return ((serial, *patent, number, number_base, title, abstract, applicant, inventors_f),
            (serial, index_text(title), index_text(abstract), index_text(applicant),
             index_text(inventors_f), codes))


def create(db: sqlite3.Connection) -> None:
    for statement in SCHEMA:
        db.execute(statement)
    db.execute("INSERT INTO about VALUES ('schema', ?)", (SCHEMA_VERSION,))


def insert(db: sqlite3.Connection, rows: list[tuple[tuple[Any, ...], tuple[Any, ...]]]) -> None:
    db.executemany(f"INSERT INTO patents VALUES ({', '.join('?' * (len(COLUMNS) + 1))})",
                   (row for row, _ in rows))
    db.executemany(f"INSERT INTO patents_fts (rowid, {', '.join(query.FTS_COLUMNS)}) "
                   f"VALUES ({', '.join('?' * (len(query.FTS_COLUMNS) + 1))})",
                   (fts for _, fts in rows))


def finish(db: sqlite3.Connection) -> None:
    """Build the B-tree indexes and merge the full-text index into one segment."""
    for statement in INDEXES:
        db.execute(statement)
    db.execute("INSERT INTO patents_fts (patents_fts) VALUES ('optimize')")
    db.execute("ANALYZE")


def _connect(target: str, *, uri: bool = False) -> sqlite3.Connection:
    db = sqlite3.connect(target, uri=uri, check_same_thread=True)
    db.create_function("zelq_count", 3, query.count_matches, deterministic=True)
    return db


class Collection:
    """The searchable records; one per worker, used on the thread that made it."""

    def __init__(self, records: Iterable[dict[str, Any]]):
        self._db = _connect(":memory:")
        create(self._db)
        insert(self._db, [record_rows(serial, record)
                          for serial, record in enumerate(tie_order(records), start=1)])
        finish(self._db)

    @classmethod
    def from_file(cls, path: Path = DATA_FILE) -> Collection:
        with open(path, encoding="utf-8") as handle:
            return cls(json.load(handle)["records"])

    @classmethod
    def open_index(cls, path: Path) -> Collection:
        """The collection of an index file made by `importer`, opened for reading only."""
        collection = cls.__new__(cls)
        collection._db = _connect(f"{path.resolve().as_uri()}?mode=ro", uri=True)
        return collection

    def close(self) -> None:
        self._db.close()

    def __len__(self) -> int:
        count: int = self._db.execute("SELECT count(*) FROM patents").fetchone()[0]
        return count

    def search(self, command: str) -> list[Patent]:
        """Every record that the command matches, closest first; `query.QueryError` if the
        command does not parse."""
        return self.find(command, None).hits

    def find(self, command: str, limit: int | None) -> Found:
        """The first `limit` hits (all of them for None), closest first, and their total;
        `query.QueryError` if the command does not parse."""
        return self.find_tree(query.parse(command), limit)

    def find_tree(self, tree: query.Node, limit: int | None) -> Found:
        """`find` for a command already parsed."""
        if limit is not None and limit >= _ALL:
            limit = None
        sql = query.compile_query(tree)
        if sql.match is None:
            return self._find_by_records(sql, limit)
        source = ("FROM patents_fts JOIN patents p ON p.id = patents_fts.rowid "
                  "WHERE patents_fts MATCH ?" + (f" AND ({sql.where})" if sql.where else ""))
        if sql.where:
            counted = self._db.execute(f"SELECT count(*) {source}", (sql.match, *sql.params))
        else:
            # Counted from the full-text index alone, without reading a record.
            counted = self._db.execute(
                "SELECT count(*) FROM patents_fts WHERE patents_fts MATCH ?", (sql.match,))
        total: int = counted.fetchone()[0]
        hits: list[Patent] = []
        # The tiers are disjoint and cover every candidate; within one, the order of the row
        # ids is the order of the dates, so each is read only as far as the list needs.
        for tier in _tiers(sql.match, sql.in_title, sql.elsewhere):
            wanted = -1 if limit is None else limit - len(hits)
            # Once every hit is listed, the tiers left have nothing to give.
            if wanted == 0 or len(hits) == total:
                break
            rows = self._db.execute(f"SELECT {_SHOWN} {source} ORDER BY patents_fts.rowid LIMIT ?",
                                    (tier, *sql.params, wanted))
            hits += (Patent(*row) for row in rows)
        return Found(total, hits)

    def _find_by_records(self, sql: query.SqlQuery, limit: int | None) -> Found:
        source = f"FROM patents p WHERE {sql.where}"
        total: int = self._db.execute(f"SELECT count(*) {source}", sql.params).fetchone()[0]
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
        rows = self._db.execute(f"SELECT {_SHOWN} {source} ORDER BY {order} LIMIT ?",
                                (*params, -1 if limit is None else limit))
        return Found(total, [Patent(*row) for row in rows])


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


def tie_order(records: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    """The records in the order of their row ids: newest publication first, then by number."""
    by_number = sorted(records, key=lambda record: record["number"])
    return sorted(by_number, key=lambda record: record["publication_date"], reverse=True)
