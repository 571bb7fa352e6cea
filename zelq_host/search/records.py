"""A patent record as the engine keeps and shows it, with the names its fields are shown by.

A record enters as a dictionary with the keys of patents.json (inventors, agent and the codes as
lists, priorities as a list of {"country", "number", "date"}); `record_rows` turns it into what
the tables hold: the record as it is shown, the folded forms it is compared in, and the tokens
of the full-text index.  `as_record` turns a shown record back into that dictionary.
"""
from __future__ import annotations

import re
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, NamedTuple

from .text import (
    clean_number,
    fold,
    folded_number,
    index_forms,
    number_base,
    number_forms,
    priority_key,
)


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
# The other fields, in the order in which the result list adds them after those.
MORE_LABELS = {"pub_number": "公開號", "pub_date": "公開日", "grant_number": "證書號",
               "grant_date": "證書公告日", "application_number": "申請號",
               "patent_type": "專利類型", "claims": "申請專利範圍", "description": "說明書",
               "agent": "代理人", "cpc": "CPC", "loc": "LOC", "priorities": "優先權"}
# The fields that hold lists, joined by "; " in a shown record.
LIST_FIELDS = ("inventors", "ipc", "agent", "cpc", "loc")
# The numbers, shown and stored without the invisible format characters an export may carry.
NUMBER_FIELDS = ("number", "pub_number", "grant_number", "application_number")


@dataclass(frozen=True)
class Found:
    """The listed hits of a search, closest first, and how many records matched in all."""
    total: int
    hits: list[Patent]


# The folded columns beside the shown ones, in the order in which `record_rows` gives them.
FOLDED_COLUMNS = ("number_f", "number_base_f", "title_f", "abstract_f", "applicant_f",
                  "inventors_f", "pub_number_f", "pub_number_base_f")


class RecordRows(NamedTuple):
    """What the tables hold of one record."""
    patent: tuple[Any, ...]     # the row of `patents`: row id, shown fields, folded fields
    tokens: tuple[Any, ...]     # the row of `patents_fts`: row id, then its columns' tokens
    number: str                 # the folded number, by which duplicates are told
    # The words of each text of `ranked.TEXT_COLUMNS` with the signs before them.
    words: tuple[str, ...] = ()


def record_rows(serial: int, record: dict[str, Any]) -> RecordRows:
    """The rows of `patents` and of `patents_fts` for one record with the keys of patents.json;
    the keys after the first eight may be left out."""
    shown = {key: record.get(key, "") for key in Patent._fields}
    for key in NUMBER_FIELDS:
        shown[key] = clean_number(shown[key])
    for key in LIST_FIELDS:
        shown[key] = "; ".join(record.get(key, ()))
    shown["priorities"] = "; ".join(priority_text(claim) for claim in record.get("priorities", ()))
    patent = Patent(**shown)
    number = folded_number(patent.number)
    # The publication number too, so that PN= finds a granted patent by either number.
    pub_number = folded_number(patent.pub_number)
    # Each code one token, without its spaces: IPC= is a prefix query on them.
    codes = " ".join("".join(fold(code).split()) for code in record["ipc"])
    title, abstract = fold(patent.title), fold(patent.abstract)
    applicant, inventors_f = fold(patent.applicant), fold(patent.inventors)
    claims, description, agent = (fold(text) for text in (patent.claims, patent.description,
                                                            patent.agent))
    # Each text cut once into both of its index forms.
    forms = [index_forms(text) for text in (title, abstract, applicant, inventors_f, claims,
                                             description, agent)]
    tokens = [index for index, _ in forms]
    return RecordRows(
        (serial, *patent, number, number_base(number), title, abstract, applicant, inventors_f,
         pub_number, number_base(pub_number)),
        (serial, *tokens[:4], codes, *tokens[4:],
         *(" ".join("".join(fold(code).split()) for code in record.get(key, ()))
           for key in ("cpc", "loc")),
         number_tokens(number, pub_number, folded_number(patent.application_number),
                       record.get("priorities", ()))),
        number,
        tuple(words for _, words in forms))


def number_tokens(number: str, pub_number: str, application: str,
                  priorities: Iterable[dict[str, str]]) -> str:
    """The numbers of the full-text index: every form by which PN= (the shown number, and the
    publication number of a granted patent), AN= and PR= find the record, each one token
    behind its field's mark ("pn:", "an:", "pr:")."""
    forms = {f"pn:{form}" for key in (number, pub_number) for form in number_forms(key)}
    forms |= {f"an:{form}" for form in number_forms(application)}
    for claim in priorities:
        key = priority_key(claim["number"])
        if not key:
            continue
        country = priority_key(claim["country"])
        forms |= {f"pr:{form}" for form in number_forms(key) | number_forms(country + key)}
    return " ".join(sorted(forms))


def priority_text(claim: dict[str, str]) -> str:
    """A priority claim as a shown record holds it: "US 17/123,456 2022-01-05"."""
    return " ".join(part for part in (claim["country"], claim["number"], claim["date"]) if part)


_ISO_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")


def _priority_of_text(text: str) -> dict[str, str]:
    parts = text.split()
    date = parts.pop() if len(parts) > 1 and _ISO_DATE.fullmatch(parts[-1]) else ""
    country = parts.pop(0) if len(parts) > 1 and not any(c.isdigit() for c in parts[0]) else ""
    return {"country": country, "number": " ".join(parts), "date": date}


def as_record(patent: Patent) -> dict[str, Any]:
    """The shown record as a dictionary with the keys and value forms of patents.json."""
    record: dict[str, Any] = patent._asdict()
    for key in LIST_FIELDS:
        record[key] = patent_list(record[key])
    record["priorities"] = [_priority_of_text(claim) for claim in patent_list(patent.priorities)]
    return record


def patent_list(joined: str) -> list[str]:
    """The names or codes of a list field of a shown record."""
    return joined.split("; ") if joined else []


def tie_order(records: Iterable[dict[str, Any]]) -> list[dict[str, Any]]:
    """The records in the tie order: newest publication first, then by number."""
    by_number = sorted(records, key=lambda record: clean_number(record["number"]))
    return sorted(by_number, key=lambda record: record["publication_date"], reverse=True)
