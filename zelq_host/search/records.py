"""A patent record as the engine keeps and shows it, with the names its fields are shown by.

A record enters as a dictionary with the keys of patents.json (inventors and ipc as lists of
names and codes); `record_rows` turns it into what the tables hold: the record as it is
shown, the folded forms it is compared in, and the tokens of the full-text index.
"""
from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, NamedTuple

from .text import fold, folded_number, index_text, number_base


class Patent(NamedTuple):
    number: str
    title: str
    abstract: str
    applicant: str
    inventors: str          # "; " between names
    ipc: str                # "; " between codes
    filing_date: str        # YYYY-MM-DD
    publication_date: str   # YYYY-MM-DD
    pub_number: str = ""
    pub_date: str = ""
    grant_number: str = ""
    grant_date: str = ""
    application_number: str = ""
    patent_type: str = ""           # 發明, 新型, 設計 or ""
    claims: str = ""
    description: str = ""
    agent: str = ""                 # "; " between names
    cpc: str = ""                   # "; " between codes
    loc: str = ""                   # "; " between codes
    priorities: str = ""            # "; " between claims, each "COUNTRY NUMBER YYYY-MM-DD"
                                    # (date part left out when unknown)


# The name of each field wherever the user sees it (the import's messages, the result list's
# header, the report's tables), in the order in which a listed hit shows its fields.
FIELD_LABELS = {"number": "公告號", "title": "名稱", "applicant": "申請人", "inventors": "發明人",
                "ipc": "IPC", "filing_date": "申請日", "publication_date": "公告日",
                "abstract": "摘要"}


@dataclass(frozen=True)
class Found:
    """The listed hits of a search, closest first, and how many records matched in all."""
    total: int
    hits: list[Patent]


# The folded columns beside the shown ones, in the order in which `record_rows` gives them.
FOLDED_COLUMNS = ("number_f", "number_base_f", "title_f", "abstract_f", "applicant_f",
                  "inventors_f")


class RecordRows(NamedTuple):
    """What the tables hold of one record."""
    patent: tuple[Any, ...]     # the row of `patents`: row id, shown fields, folded fields
    tokens: tuple[Any, ...]     # the row of `patents_fts`: row id, then its columns' tokens
    number: str                 # the folded number, by which duplicates are told


def record_rows(serial: int, record: dict[str, Any]) -> RecordRows:
    """The rows of `patents` and of `patents_fts` for one record with the keys of patents.json
    (inventors and ipc as lists)."""
    inventors = "; ".join(record["inventors"])
    patent = Patent(
        number=record["number"], title=record["title"], abstract=record["abstract"],
        applicant=record["applicant"], inventors=inventors, ipc="; ".join(record["ipc"]),
        filing_date=record["filing_date"], publication_date=record["publication_date"])
    number = folded_number(patent.number)
    # Each code one token, without its spaces: IPC= is a prefix query on them.
    codes = " ".join("".join(fold(code).split()) for code in record["ipc"])
    title, abstract = fold(patent.title), fold(patent.abstract)
    applicant, inventors_f = fold(patent.applicant), fold(inventors)
    return RecordRows(
        (serial, *patent, number, number_base(number), title, abstract, applicant, inventors_f),
        (serial, index_text(title), index_text(abstract), index_text(applicant),
         index_text(inventors_f), codes),
        number)


def tie_order(records: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    """The records in the order of their row ids: newest publication first, then by number."""
    by_number = sorted(records, key=lambda record: record["number"])
    return sorted(by_number, key=lambda record: record["publication_date"], reverse=True)
