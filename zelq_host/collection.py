"""The demo worker's patent collection: the committed records, searchable in SQLite.

The records are loaded into an in-memory database when the worker starts.  Beside each text
column the table keeps its folded form (see `query.fold`), so that a search compares folded
terms with folded text and never folds a record twice.
"""
from __future__ import annotations

import json
import re
import sqlite3
from pathlib import Path
from typing import Iterable, NamedTuple

from . import query

DATA_FILE = Path(__file__).with_name("data") / "patents.json"


class Patent(NamedTuple):
    number: str
    title: str
    abstract: str
    applicant: str
    inventors: str          # "; " between names
    ipc: str                # "; " between codes
    filing_date: str        # YYYY-MM-DD
    publication_date: str   # YYYY-MM-DD


_FIELDS = ", ".join(Patent._fields)
# The folded columns, in the order in which `_row` appends them.
_FOLDED = ("number_f", "number_base_f", "title_f", "abstract_f", "applicant_f", "inventors_f",
           "ipc_f")
_COLUMNS = Patent._fields + _FOLDED


def _folded_number(number: str) -> str:
    return re.sub(r"[\s-]", "", query.fold(number))


class Collection:
    """The searchable records; one per worker, used on the thread that made it."""

    def __init__(self, records: Iterable[dict]):
        self._db = sqlite3.connect(":memory:")
        self._db.create_function("zelq_count", 3, query.count_matches, deterministic=True)
        columns = ", ".join(f"{column} TEXT NOT NULL" for column in _COLUMNS)
        self._db.execute(f"CREATE TABLE patents ({columns})")
        self._db.executemany(
            f"INSERT INTO patents VALUES ({', '.join('?' * len(_COLUMNS))})",
            (self._row(record) for record in records))

    @classmethod
    def from_file(cls, path: Path = DATA_FILE) -> "Collection":
        with open(path, encoding="utf-8") as handle:
            return cls(json.load(handle)["records"])

    @staticmethod
    def _row(record: dict) -> tuple:
        patent = Patent(
            number=record["number"], title=record["title"], abstract=record["abstract"],
            applicant=record["applicant"], inventors="; ".join(record["inventors"]),
            ipc="; ".join(record["ipc"]), filing_date=record["filing_date"],
            publication_date=record["publication_date"])
        number = _folded_number(patent.number)
        # The kind code (A, B, B1 ...) at the end is optional in a PN= search.
        number_base = re.sub(r"[a-z]\d?$", "", number)
        # A leading space before every code turns "code starts with" into a substring test.
        ipc = "".join(" " + query.fold(code).replace(" ", "") for code in record["ipc"])
        return (*patent, number, number_base, query.fold(patent.title),
                query.fold(patent.abstract), query.fold(patent.applicant),
                query.fold(patent.inventors), ipc)

    def __len__(self) -> int:
        return self._db.execute("SELECT count(*) FROM patents").fetchone()[0]

    def search(self, command: str) -> list[Patent]:
        """Every record that the command matches, closest first; `query.QueryError` if the
        command does not parse."""
        sql = query.compile_query(query.parse(command))
        rank = f"{sql.rank} DESC, " if sql.rank else ""
        rows = self._db.execute(
            f"SELECT {_FIELDS} FROM patents WHERE {sql.where}"
            f" ORDER BY {rank}publication_date DESC, number",
            sql.params + sql.rank_params)
        return [Patent(*row) for row in rows]
