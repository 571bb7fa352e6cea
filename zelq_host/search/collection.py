"""The searchable patent collection: the records in SQLite, their full-text index beside them.

The table `patents` holds each record as it is shown, beside the folded form of its short text
columns (see `text.fold`), under its row id, and `tie_ranks` the place of each row id in the
tie order (newest publication first, then the lower number).  Everything that a command
searches is in the full-text index of `ranked` (tantivy, embedded): the tokens of every text,
the codes, the number forms, the type and the dates, each document linked to its record by the
row id.  A
search asks the index for the total and the row ids of the closest hits, and reads only those
records from SQLite; a term that the tokens only narrow down is checked on its candidates'
texts, read from SQLite as well.

Why two stores: the shown records are long (the claims and the description) and are only ever
read a few at a time by row id, which SQLite does well and in one file; the index then holds
no copy of them and stays small.

The demo collection lives in memory; a user's collection is made by `importer`: an SQLite file
and the index folder it names (`about.text_index`), side by side.  A file or folder found
damaged during a search is never answered from: the search raises `DamagedIndex`, after the
collection has had it rebuilt (see `open_index`).
"""
from __future__ import annotations

import array
import json
import os
import sqlite3
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any

import tantivy

from . import integrity, ranked, scoring, similar, sql
from .proximity import holds
from .records import Found, Patent, RecordRows, record_rows, tie_order
from .syntax import And, Near, Node, Not, Or, TextTerm, parse
from .text import count_matches, count_wildcard, fold

DATA_FILE = Path(__file__).parent.parent / "data" / "patents.json"
# The text of each field that a candidate is checked in: folded in the table, or folded here.
_CHECKED = {"title": "title_f", "abstract": "abstract_f", "applicant": "applicant_f",
            "inventors": "inventors_f", "claims": "claims", "description": "description",
            "agent": "agent"}
_SHOWN = ", ".join(Patent._fields)
# The writer's memory, shared by its threads: an import's fills it beside the staging processes,
# within the import's 2 GB with them.
WRITER_HEAP = 400_000_000
# The documents come from one thread, no faster than the staging gives them.  Eight threads keep
# up with it, and their segments (of 50 MB of memory each) make a smaller index than fewer,
# larger ones: the rarest terms, the numbers most of all, cost fewer bytes in a smaller segment.
WRITER_THREADS = max(1, min(8, os.cpu_count() or 1))
# A rank of the tie order: four bytes (an unsigned int on every platform the program runs on),
# little-endian in the file.
_RANK_TYPE = "I"


def create(db: sqlite3.Connection) -> None:
    for statement in sql.SCHEMA:
        db.execute(statement)
    db.execute("INSERT INTO about VALUES ('schema', ?)", (sql.SCHEMA_VERSION,))


def insert(db: sqlite3.Connection, rows: list[RecordRows]) -> None:
    db.executemany(sql.INSERT_PATENT, (row.patent for row in rows))


def finish(db: sqlite3.Connection) -> None:
    """Build the B-tree index of the dates, and the ranks of the tie order read off it."""
    for statement in sql.FINISH:
        db.execute(statement)
    ordered = [row_id for row_id, in db.execute(sql.TIE_ORDER)]
    ranks = array.array(_RANK_TYPE, bytes(4 * (max(ordered, default=0) + 1)))
    for rank, row_id in enumerate(ordered):
        ranks[row_id] = rank
    if sys.byteorder == "big":
        ranks.byteswap()
    db.execute("INSERT INTO tie_ranks VALUES (?)", (ranks.tobytes(),))


def tie_ranks(db: sqlite3.Connection) -> array.array[int]:
    """The place of each row id in the tie order, as `finish` wrote it."""
    ranks = array.array(_RANK_TYPE)
    ranks.frombytes(db.execute("SELECT ranks FROM tie_ranks").fetchone()[0])
    if sys.byteorder == "big":
        ranks.byteswap()
    return ranks


def build_index(index: tantivy.Index, documents: Iterable[tuple[int, str]],
                heap: int = WRITER_HEAP, threads: int = WRITER_THREADS) -> None:
    """Fill the empty index with the documents (row id, JSON of `ranked.document`): committed,
    with the merges it started finished."""
    writer = index.writer(heap, threads)
    for row_id, document in documents:
        writer.add_json(ranked.with_id(row_id, document))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()


def connect(target: str, *, uri: bool = False) -> sqlite3.Connection:
    """A connection to the records that a `Collection` can read."""
    return sqlite3.connect(target, uri=uri, check_same_thread=True)


def _matches(term: TextTerm | Near, folded: str) -> bool:
    if isinstance(term, Near):
        return holds(term, folded)
    if term.wildcard:
        return count_wildcard(folded, term.needle) > 0
    return count_matches(folded, term.needle, int(term.truncated)) > 0


class DamagedIndex(Exception):
    """A search met a damaged index file; the message, one line for the user, says whether
    the index has been rebuilt."""


class SearchFailed(Exception):
    """The full-text index could not answer a command (a fault of the index library, not of
    the command); the message is one line for the user."""


def text_index_of(db: sqlite3.Connection) -> str | None:
    """The name of the full-text index folder that the records file names, if any."""
    row = db.execute("SELECT value FROM about WHERE key = 'text_index'").fetchone()
    return None if row is None else str(row[0])


# What the index library raises: its errors, and a panic inside it, which Python sees as a
# BaseException of its own (pyo3's PanicException) that `except Exception` does not catch.
def _is_library_fault(error: BaseException) -> bool:
    return isinstance(error, ValueError) or type(error).__name__ == "PanicException"


class _Store:
    """The two halves of an opened collection: the records and their full-text index."""

    def __init__(self, db: sqlite3.Connection, index: tantivy.Index):
        self.db = db
        self.index = index
        self.searcher = index.searcher()
        self._field_tokens: dict[str, int] | None = None
        self._ranks: array.array[int] | None = None

    def field_tokens(self) -> dict[str, int]:
        """`ranked.field_tokens`, summed once."""
        if self._field_tokens is None:
            self._field_tokens = ranked.field_tokens(self.searcher)
        return self._field_tokens

    def ranks(self) -> array.array[int]:
        """`tie_ranks`, read once."""
        if self._ranks is None:
            self._ranks = tie_ranks(self.db)
        return self._ranks


class Collection:
    """The searchable records; one per worker, used on the thread that made it."""

    def __init__(self, db: sqlite3.Connection, index: tantivy.Index,
                 reopen: Callable[[], tuple[sqlite3.Connection, tantivy.Index]] | None = None,
                 mend: Callable[[], str] | None = None, sound: Callable[[], bool] | None = None):
        """Search the records of `db`, a connection made by `connect`, through `index`; the
        collection owns both.  A collection of a file has `reopen`, which opens both again,
        `mend`, which rebuilds them and returns the line that says how that went, and `sound`,
        which tells whether the files are still those that were built."""
        self._store = _Store(db, index)
        self._reopen = reopen
        self._mend = mend
        self._sound = sound

    @classmethod
    def of_records(cls, records: Iterable[dict[str, Any]]) -> Collection:
        """The records (with the keys of patents.json), indexed in memory."""
        db = connect(":memory:")
        create(db)
        rows = [record_rows(serial, record)
                for serial, record in enumerate(tie_order(records), start=1)]
        insert(db, rows)
        finish(db)
        index = ranked.create()
        build_index(index, ((row.patent[0], ranked.document(row)) for row in rows),
                    heap=50_000_000, threads=1)
        return cls(db, index)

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

        def reopen() -> tuple[sqlite3.Connection, tantivy.Index]:
            db = connect(address, uri=True)
            try:
                name = text_index_of(db)
                if name is None:
                    raise sqlite3.DatabaseError("no full-text index")
                return db, ranked.open_index(str(path.parent / name))
            except BaseException:
                db.close()
                raise

        return cls(*reopen(), reopen, mend, lambda: integrity.verify(path) is True)

    def close(self) -> None:
        self._store.db.close()

    def __len__(self) -> int:
        count: int = self._store.db.execute(sql.COUNT_ALL).fetchone()[0]
        return count

    def date_range(self) -> tuple[str, str]:
        """The first and the last publication date of the records ("" for none), read from
        the date index."""
        # Each end a subquery of its own: SQLite then reads it off one end of the index,
        # where min and max side by side would scan the table.
        first, last = self._store.db.execute(
            "SELECT (SELECT min(publication_date) FROM patents WHERE publication_date > ''),"
            " (SELECT max(publication_date) FROM patents)").fetchone()
        return first or "", last or ""

    def source(self) -> str | None:
        """The path of the file the index was imported from; None for records indexed in
        memory."""
        row = self._store.db.execute("SELECT value FROM about WHERE key = 'source'").fetchone()
        return None if row is None else str(row[0])

    def frequencies(self, tokens: Sequence[str]) -> list[int]:
        """For each index token, the most records that hold it in one of the four text fields
        of TX= (see `similar`)."""
        searcher = self._store.searcher
        return [max(int(searcher.doc_freq(column, token)) for column in ranked.FIELD_COLUMNS["TX"])
                for token in tokens]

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
        except BaseException as error:
            if not _is_library_fault(error):
                raise
            # A fault of the library over files that are whole is not mended by a rebuild.
            if self._reopen is None or self._sound is None or self._sound():
                raise SearchFailed(f"全文索引無法完成檢索：{str(error).splitlines()[0]}") from None
        # Closed first: a file that is open cannot be replaced on Windows.
        self._store.db.close()
        line = self._mend() if self._mend is not None else "索引檔已損壞"
        self._store = _Store(*self._reopen())
        raise DamagedIndex(line)

    def _texts(self, column: str, ids: list[int]) -> Iterator[tuple[int, str]]:
        """The folded text of a field of the records, by row id."""
        checked = _CHECKED[column]
        rows = self._store.db.execute(
            f"SELECT id, {checked} FROM patents WHERE id IN (SELECT value FROM json_each(?))",
            (json.dumps(ids),))
        if checked == column:
            return ((row_id, fold(text)) for row_id, text in rows)
        return iter(rows)

    def _find(self, tree: Node, limit: int | None) -> Found:
        store = self._store
        if limit is not None:
            # No command has more hits than there are records.
            limit = min(limit, store.searcher.num_docs)
        if similar.holds_similar(tree):
            # Each SIM= as the OR of its chosen terms, ranked as every other term.
            tree = similar.resolve(tree, self.frequencies, store.searcher.num_docs)
        verified = ranked.verify(store.searcher, ranked.inexact_leaves(tree), self._texts,
                                 _matches)
        query = ranked.compile_query(tree, verified)
        found = ranked.top(store.searcher, query, limit, ranked.scored(tree), store.ranks(),
                           self._exact(tree, verified))
        if not found.ids:
            return Found(found.total, [])
        rows = dict(self._records(found.ids))
        return Found(found.total, [rows[row_id] for row_id in found.ids])

    def _records(self, ids: list[int]) -> Iterator[tuple[int, Patent]]:
        """The records of these row ids, as shown, in no particular order."""
        rows = self._store.db.execute(
            f"SELECT id, {_SHOWN} FROM patents WHERE id IN (SELECT value FROM json_each(?))",
            (json.dumps(ids),))
        return ((row[0], Patent(*row[1:])) for row in rows)

    def _exact(self, tree: Node, verified: ranked.Verified) -> ranked.Exact | None:
        """The exact scores of the hits of a tree whose terms score by their statistics."""
        scorers = scoring.scorers(tree)
        if all(scorer.constant for scorer in scorers):
            return None

        def scores(ids: list[int]) -> dict[int, float]:
            store = self._store
            searcher = store.searcher
            statistics = scoring.Statistics(
                searcher.num_docs, store.field_tokens(),
                {(scorer.field, token): int(searcher.doc_freq(scorer.field, token))
                 for scorer in scorers if not scorer.constant for token in scorer.tokens})
            # Which of the hits each leaf that is not text matches, for the parts of the
            # command that hold on each.
            among = {leaf: ranked.matching_among(searcher, ranked.compile_query(leaf, verified),
                                                 ids) for leaf in _other_leaves(tree)}
            return {row_id: scoring.score(tree, patent, statistics, _matcher(among, row_id))
                    for row_id, patent in self._records(ids)}

        return ranked.Exact(len(scorers), scores)


def _other_leaves(node: Node) -> Iterator[Node]:
    """The leaves of a tree that are not text: numbers, codes, dates, the type."""
    if isinstance(node, Not):
        yield from _other_leaves(node.operand)
    elif isinstance(node, And | Or):
        for operand in node.operands:
            yield from _other_leaves(operand)
    elif not isinstance(node, TextTerm | Near):
        yield node


def _matcher(among: dict[Node, set[int]], row_id: int) -> Callable[[Node], bool]:
    return lambda leaf: row_id in among[leaf]
