"""The fields of a user's record: which column or key holds each, and how each is read.

`clean_record` makes a record read from a table row or a JSON line one with the keys and value
forms of patents.json.  A record without a number or a title is unusable (`BadRow`, with the
reason).  A field that cannot be read otherwise (a date that is not a date, a type that is none
of the three) costs only that field: the record is kept without it, and the notes say which
field and what text it held, in the user's words.

Both numbers of a granted patent are kept.  The number that is shown and searched first is the
grant number where there is one, else the publication number (or a number given as neither);
the date shown with it is the date of that number.
"""
from __future__ import annotations

import re
from collections.abc import Iterable
from typing import Any, NamedTuple

from .dates import DateError, parse_date
from .records import FIELD_LABELS
from .text import fold, folded_number

# The record keys, each with the header names that a column of it may carry, the one a message
# names it by first.  Names are compared folded (case and width ignored), with "_" read as a
# space, so the keys themselves are known too ("pub_number" as "pub number").
COLUMN_NAMES = {
    "grant_number": ("公告號", "證書號", "公告號碼", "證書號碼", "grant number", "patent number",
                     "certificate number"),
    "pub_number": ("公開號", "公開號碼", "公開編號", "publication number", "pub number"),
    "number": ("專利號", "專利號碼", "number"),
    "title": ("名稱", "專利名稱", "發明名稱", "title"),
    "abstract": ("摘要", "abstract"),
    "claims": ("申請專利範圍", "請求項", "claims"),
    "description": ("說明書", "description", "full text"),
    "applicant": ("申請人", "專利權人", "applicant", "applicants", "assignee"),
    "inventors": ("發明人", "創作人", "inventor", "inventors"),
    "agent": ("代理人", "agent", "agents"),
    "ipc": ("ipc", "國際分類", "國際專利分類"),
    "cpc": ("cpc",),
    "loc": ("loc", "國際工業設計分類"),
    "application_number": ("申請號", "申請案號", "申請號碼", "application number"),
    "filing_date": ("申請日", "申請日期", "filing date", "application date"),
    "pub_date": ("公開日", "公開日期", "publication date", "pub date"),
    "grant_date": ("公告日", "公告日期", "grant date", "issue date"),
    "priorities": ("優先權", "priority", "priorities"),
    "patent_type": ("專利類型", "專利種類", "type", "patent type"),
}
# A record needs one of the numbers, and a title; a file without them is told the names to
# give its columns, the common ones of each.
NUMBER_KEYS = ("grant_number", "pub_number", "number")
_SUGGESTED = {"number": ("公告號", "公開號", "證書號", "publication number", "number"),
              "title": ("名稱", "專利名稱", "title")}
_LABELS = {**{key: names[0] for key, names in COLUMN_NAMES.items()}, **FIELD_LABELS}
# Names and codes in one cell: "陳測試; 林示範", "H01M 10/42；H01M 50/20".
_LIST_SEPARATOR = re.compile(r"[;；|\n]")


class BadRow(Exception):
    """A line that cannot be imported; the text is the reason, for the user."""


class Cleaned(NamedTuple):
    """A clean record, and what could not be read of it (each a reason, for the user)."""
    record: dict[str, Any]
    notes: list[str]


def _folded_name(name: str) -> str:
    return " ".join(fold(name).replace("_", " ").split())


_KEY_OF_NAME = {_folded_name(name): key for key, names in COLUMN_NAMES.items() for name in names}


def column_key(name: str) -> str | None:
    """The record key of a column by its header name, or None for a column of no field."""
    return _KEY_OF_NAME.get(_folded_name(name))


def missing_columns(keys: Iterable[str]) -> str:
    """What the columns of `keys` lack of the required ones, as the user reads it; "" if
    nothing."""
    found = set(keys)
    missing = [key for key, needed in (("number", NUMBER_KEYS), ("title", ("title",)))
               if not found.intersection(needed)]
    return "；".join(f"{FIELD_LABELS[key]}（{'、'.join(_SUGGESTED[key])}）" for key in missing)


# --- one field ---------------------------------------------------------------------------------

def _value(record: dict[str, Any], key: str) -> str:
    value = record.get(key, "")
    if value is None:
        return ""
    if not isinstance(value, str):
        raise BadRow(f"{_LABELS[key]}不是文字")
    return value


def _text(record: dict[str, Any], key: str) -> str:
    return " ".join(_value(record, key).split())


def _long_text(record: dict[str, Any], key: str) -> str:
    """Text whose line breaks are kept (claims, a description): the white space of each line
    made single, blank lines left out."""
    lines = (" ".join(line.split()) for line in _value(record, key).splitlines())
    return "\n".join(line for line in lines if line)


def _items(record: dict[str, Any], key: str) -> list[Any]:
    value = record.get(key, "")
    if isinstance(value, list):
        return value
    if isinstance(value, str) or value is None:
        return _LIST_SEPARATOR.split(value or "")
    raise BadRow(f"{_LABELS[key]}不是文字")


def _names(record: dict[str, Any], key: str) -> list[str]:
    items = _items(record, key)
    if not all(isinstance(item, str) for item in items):
        raise BadRow(f"{_LABELS[key]}不是文字")
    return [" ".join(item.split()) for item in items if item.strip()]


def _date_of(text: str, label: str, notes: list[str]) -> str:
    if not text:
        return ""
    try:
        return parse_date(text)
    except DateError as error:
        notes.append(f"{label}「{text}」{error}，此欄未匯入")
        return ""


def _date(record: dict[str, Any], key: str, notes: list[str]) -> str:
    return _date_of(_text(record, key), _LABELS[key], notes)


# --- the type of a patent ----------------------------------------------------------------------

_TYPES = {
    "發明": ("發明", "發明專利", "invention"),
    "新型": ("新型", "新型專利", "utility model", "utility"),
    "設計": ("設計", "設計專利", "新式樣", "新式樣專利", "design"),
}
_TYPE_OF_NAME = {_folded_name(name): kind for kind, names in _TYPES.items() for name in names}
# Taiwanese numbers start with the letter of their type (I800001, M640001, D220001), with or
# without the country; other offices end theirs with the kind code.
_TYPE_BY_LETTER = {"i": "發明", "m": "新型", "d": "設計"}
_TYPE_BY_KIND = {"a": "發明", "b": "發明", "u": "新型", "s": "設計"}
_LETTER = re.compile(r"(?:tw)?([imd])\d")
_KIND = re.compile(r"\d([abus])\d?$")


def type_of_number(number: str) -> str:
    """The type that a number's form tells ("" when it tells none): TW I… or …B a grant for an
    invention, TW 20…A a published application for one, M… or …U a utility model, D… or …S
    a design."""
    key = folded_number(number)
    if letter := _LETTER.match(key):
        return _TYPE_BY_LETTER[letter.group(1)]
    if kind := _KIND.search(key):
        return _TYPE_BY_KIND[kind.group(1)]
    return ""


def _patent_type(record: dict[str, Any], numbers: Iterable[str], notes: list[str]) -> str:
    text = _text(record, "patent_type")
    if text:
        kind = _TYPE_OF_NAME.get(_folded_name(text))
        if kind is not None:
            return kind
        notes.append(f"{_LABELS['patent_type']}「{text}」不是發明、新型或設計，改依號碼判斷")
    for number in numbers:
        if number and (kind := type_of_number(number)):
            return kind
    return ""


# --- priority claims ---------------------------------------------------------------------------

# Countries as Taiwanese data names them, by their office codes.
_COUNTRIES = {
    "美國": "US", "日本": "JP", "中國": "CN", "中國大陸": "CN", "大陸": "CN",
    "中華人民共和國": "CN", "韓國": "KR", "南韓": "KR", "大韓民國": "KR", "歐洲": "EP",
    "歐洲專利局": "EP", "德國": "DE", "英國": "GB", "法國": "FR", "臺灣": "TW", "台灣": "TW",
    "中華民國": "TW", "世界智慧財產權組織": "WO", "新加坡": "SG", "香港": "HK", "印度": "IN",
    "澳洲": "AU", "加拿大": "CA", "荷蘭": "NL", "瑞士": "CH", "瑞典": "SE", "義大利": "IT",
    "以色列": "IL", "芬蘭": "FI", "丹麥": "DK", "比利時": "BE", "西班牙": "ES", "奧地利": "AT",
}
_GLUED_COUNTRY = re.compile(r"([A-Za-z]{2})(\d.*)")
# What a date looks like, to tell it from an application number that it is not.
_DATE_SHAPE = re.compile(r"\d{1,4}[-/.]\d{1,2}[-/.]\d{1,2}|.*\d\s*年.*")


def _country(text: str) -> str:
    plain = " ".join(fold(text).split())
    return _COUNTRIES.get(plain, plain.upper() if plain.isascii() else text)


def _priority_of_text(text: str, label: str, notes: list[str]) -> dict[str, str] | None:
    """A claim written like "US 17/123,456 2022-01-05" or "美國 17/123456 2022/1/5"."""
    parts = text.split()
    country = ""
    if parts and (glued := _GLUED_COUNTRY.fullmatch(parts[0])):
        parts[0:1] = glued.groups()
    if parts and not any(character.isdigit() for character in parts[0]):
        country = _country(parts.pop(0))
    date = ""
    for taken in (2, 1):
        # The date last, perhaps with a time; the number before it.
        if len(parts) > taken:
            try:
                date = parse_date(" ".join(parts[-taken:]))
            except DateError:
                continue
            del parts[-taken:]
            break
    else:
        if len(parts) > 1 and _DATE_SHAPE.fullmatch(parts[-1]):
            notes.append(f"{label}「{text}」的日期「{parts[-1]}」不是日期，此項日期未匯入")
            parts.pop()
    if not parts:
        notes.append(f"{label}「{text}」沒有案號，此項未匯入")
        return None
    return {"country": country, "number": " ".join(parts), "date": date}


def _priority_of_object(claim: dict[str, Any], label: str,
                        notes: list[str]) -> dict[str, str] | None:
    parts = {key: claim.get(key) or "" for key in ("country", "number", "date")}
    if not all(isinstance(part, str) for part in parts.values()):
        raise BadRow(f"{label}不是文字")
    number = " ".join(parts["number"].split())
    if not number:
        notes.append(f"{label}沒有案號，此項未匯入")
        return None
    country = _country(parts["country"]) if parts["country"].strip() else ""
    return {"country": country, "number": number,
            "date": _date_of(" ".join(parts["date"].split()), f"{label}的日期", notes)}


def _priorities(record: dict[str, Any], notes: list[str]) -> list[dict[str, str]]:
    label = _LABELS["priorities"]
    claims = []
    for item in _items(record, "priorities"):
        if isinstance(item, dict):
            claim = _priority_of_object(item, label, notes)
        elif isinstance(item, str):
            claim = _priority_of_text(" ".join(item.split()), label, notes) if item.strip() \
                else None
        else:
            raise BadRow(f"{label}不是文字")
        if claim is not None:
            claims.append(claim)
    return claims


# --- the record --------------------------------------------------------------------------------

def clean_record(record: dict[str, Any]) -> Cleaned:
    """The record with the keys and value forms of patents.json, and the notes on the fields
    left out of it; BadRow when it is unusable."""
    notes: list[str] = []
    pub_number, grant_number = _text(record, "pub_number"), _text(record, "grant_number")
    # A number of neither kind comes before the publication number, so that it is not lost.
    number = grant_number or _text(record, "number") or pub_number
    title = _text(record, "title")
    if not number:
        raise BadRow("沒有公告號")
    if not title:
        raise BadRow("沒有名稱")
    pub_date, grant_date = _date(record, "pub_date", notes), _date(record, "grant_date", notes)
    shown_date = grant_date if grant_number else pub_date if number == pub_number else ""
    cleaned = {
        "number": number, "title": title, "abstract": _text(record, "abstract"),
        "applicant": _text(record, "applicant"), "inventors": _names(record, "inventors"),
        "ipc": _names(record, "ipc"), "filing_date": _date(record, "filing_date", notes),
        "publication_date": shown_date or _date(record, "publication_date", notes),
        "pub_number": pub_number, "pub_date": pub_date,
        "grant_number": grant_number, "grant_date": grant_date,
        "application_number": _text(record, "application_number"),
        "patent_type": _patent_type(record, (grant_number, pub_number, number), notes),
        "claims": _long_text(record, "claims"), "description": _long_text(record, "description"),
        "agent": _names(record, "agent"), "cpc": _names(record, "cpc"),
        "loc": _names(record, "loc"), "priorities": _priorities(record, notes),
    }
    return Cleaned(cleaned, notes)
