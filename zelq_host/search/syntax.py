"""The search command language: what a patent searcher types into the entry row "檢索指令".

A command is parsed into a small syntax tree, which `ranked` compiles to one query of the
full-text index, built from the tree's values; the text of the command is never parsed by the
index as a query string.

Grammar (EBNF; the keywords AND, OR, NOT, NEAR and ADJ and the field names are
case-insensitive)::

    query      = or_expr EOF
    or_expr    = and_expr { "OR" and_expr }
    and_expr   = not_expr { [ "AND" ] not_expr }     (two operands side by side mean AND)
    not_expr   = "NOT" not_expr | near_expr
    near_expr  = primary [ proximity primary ]   (each primary a term or a phrase; no chains)
    proximity  = "NEAR" [ "/" n ] | "ADJ" [ "/" n ]   (0 <= n <= 100; NEAR is NEAR/10, ADJ ADJ/0)
    primary    = "(" or_expr ")"
               | field "=" primary       (field = TI | AB | PA | IN | CL | DE | TX | AG | IPC
                                                  | CPC | LOC | PN | AN | PR | TY)
               | "SIM" "=" ( PHRASE | TERM )
               | ( "PD" | "AD" ) date_test
               | PHRASE | TERM
    date_test  = "=" DATE | "=" [ DATE ] ":" [ DATE ]
               | ( ">=" | "<=" | ">" | "<" ) DATE
    DATE       = YYYY | YYYYMM | YYYYMMDD | YYYY-MM | YYYY-MM-DD   ("/" or "." also separate)
               | a 民國 date: YYY | YYY-MM | YYYMMDD | YYY-MM-DD | 民國YYY年MM月DD日 ...
                 (a year of one to three digits)
    PHRASE     = '"' { character | '""' } '"' | "「" { character } "」"
    TERM       = a run of characters other than white space, parentheses and quotes;
                 "-" in front of a word means NOT that word (``電池 -模組``)

Precedence: NEAR and ADJ bind tighter than NOT, NOT tighter than AND, AND tighter than OR;
parentheses group.  ``NOT 電池 NEAR 模組`` is ``NOT (電池 NEAR 模組)``.

The operators of other systems are refused with the form to use instead, never searched as
words: ``W/5``, ``PRE/3``, ``SAME``, ``WITH`` and a leading ``+`` (written in quotes they are
words like any other: ``"with"``, as ``"near"`` and ``"adj"`` are).

Full-width letters, digits and signs read like their plain forms everywhere, keywords, field
names, comparison signs, brackets, quotes, ``*`` and ``:`` included: ``ＴＩ＝電池 ＯＲ
ｂａｔｔｅｒｙ``, ``ＰＤ＞＝２０２０``, ``（電池）``, ``＂solid state＂``.  Control characters
(a pasted tab or NUL) separate terms like a space.

Limits, far above what a person types; a command beyond one is refused with an error that
names it, and the compilers rely on them to size their queries:

- `MAX_LENGTH`: at most 4,000 characters;
- `MAX_TERMS`: at most 256 leaf terms (text terms, phrases, IPC=, PN= and PD tests);
- `MAX_DEPTH`: at most 32 levels of parentheses and NOT (a leading "-" included), counted
  together.  The syntax tree is then at most 2 * MAX_DEPTH + 2 levels of `And`, `Or` and
  `Not` deep.

What matches:

- A bare term or phrase searches the title and the abstract; TI= the title, AB= the abstract,
  CL= the claims, DE= the description, TX= all four, PA= the applicant, IN= the inventors,
  AG= the agents.  A field prefix in front of a parenthesised group applies to every term
  inside it, e.g. ``TI=(電池 OR battery)``.
- Matching ignores case and character width (NFKC, then casefold).
- A term that starts or ends with a Latin letter or digit matches whole words at that end:
  ``battery`` does not find "batteries", ``batter*`` does.
- Inside or at either end of one Latin word, ``?`` stands for one letter or digit and ``*``
  for any run of them, none included: ``wom?n``, ``colo*r``, ``*charging``.  A ``*`` or
  ``?`` beside Chinese, or in a term with other signs, is refused.
- Chinese text has no word boundaries, so a Chinese term matches anywhere inside the text:
  ``電池`` finds "固態電池模組", and a term of one character as well: ``鋰`` finds "鋰電池".
- Traditional and Simplified characters and the Taiwan variants are compared as one, character
  by character (``电池`` finds "電池", ``台灣`` finds "臺灣" and the other way round); see
  `text.fold`.
- A phrase matches its words in this order with any white space between them.
- ``A NEAR/n B``: both terms in one field with at most n units between them, in either order;
  ``A ADJ/n B`` the same with A first.  A unit is one Chinese character or one Latin word or
  number; spaces and punctuation are none.  The two may not share a unit (see `proximity`).
  Each side is a term or a phrase (truncated and wildcard words too).  The pair has one field:
  the one written before it, before its group or before its left term (``TI=電池 NEAR 模組``
  is both in the title); a field written before the right term alone is refused unless it is
  that same field.  Without a field the pair is looked for in the title and in the abstract,
  each on its own.
- Every other character (' " % _ ; - and the like) is searched literally.
- IPC=, CPC= and LOC= match classification codes that start with the value, spaces ignored:
  ``IPC=H01M`` or ``IPC="H01M 10/0525"``.
- PN= matches the shown or the publication number, AN= the application number and PR= a
  priority number, each with or without its country code and kind code: ``PN=ZZ900123``
  finds ZZ900123A, ``PN=I812345`` finds "TW I812345 B"; a value that starts with a country
  code (two letters before the digits, or before the one letter of a Taiwanese number) is
  compared with the whole number.  ``PN=ZZ9001*`` matches by prefix.  Unquoted, a country
  code followed by the number and a kind code is one value: ``PN=TW I812345 B``.  PR=
  ignores every sign in the number too (``PR=17123456`` finds "US 17/123,456").
- TY= matches the type of patent: 發明, 新型 or 設計 (or invention, utility, design).
- SIM= takes a passage, a quoted text of any length up to the command's (an invention's
  description pasted in), and finds the records that share its most distinctive terms, most
  similar first (see `similar`): ``SIM="一種電池模組，包含…" AND PD>=2015``.  It counts as
  `SIMILAR_TERMS` terms against `MAX_TERMS`; the passage needs a token that the index
  could hold (two Chinese characters side by side, or a word of two letters or digits).
- PD tests the publication date and AD the application date: ``PD=20200101:20231231``
  (both ends included, either end may be left open), ``PD=2021`` (the whole year),
  ``PD>=2020-06``, ``PD<20190101``; in 民國 years ``PD=112``, ``AD=112/08/11``,
  ``PD>=1100101``.

For any text whatsoever, `parse` gives a syntax tree or raises `QueryError`, which carries the
0-based character position in the command where the problem was found (0 to its length) and
the reason in the window's language.
"""
from __future__ import annotations

import calendar
import datetime
import functools
import re
import unicodedata
from dataclasses import dataclass

from .dates import ROC_OFFSET, DateError, parse_date
from .text import (
    CJK_RE,
    SURROGATE_RE,
    WORD,
    WORD_RE,
    fold,
    number_key,
    passage_tokens,
    priority_key,
)

__all__ = [
    "MAX_DEPTH", "MAX_DISTANCE", "MAX_LENGTH", "MAX_TERMS", "And", "Classification", "DateRange",
    "Near", "Not", "Or", "PatentType", "PublicationNumber", "QueryError", "Similar", "TextTerm",
    "parse",
]

MAX_LENGTH = 4000
MAX_TERMS = 256
MAX_DEPTH = 32
# The widest proximity, and the distances of NEAR and ADJ written without one.
MAX_DISTANCE = 100
_DEFAULT_DISTANCE = {"NEAR": 10, "ADJ": 0}
# The terms a SIM= passage is searched by, at most (see `similar`); each SIM= counts as that
# many against MAX_TERMS, since the compiler meets them all.
SIMILAR_TERMS = 24

TEXT_FIELDS = ("TI", "AB", "CL", "DE", "TX", "PA", "IN", "AG")
CODE_FIELDS = ("IPC", "CPC", "LOC")
NUMBER_FIELDS = ("PN", "AN", "PR")
DATE_FIELDS = ("PD", "AD")
FIELDS = (*TEXT_FIELDS, *CODE_FIELDS, *NUMBER_FIELDS, *DATE_FIELDS, "TY", "SIM")
_FIELD_RE = re.compile(r"([A-Za-z]+)(>=|<=|=|>|<)")
_QUOTE_PAIRS = {'"': '"', "「": "」"}
_RUN_STOP = "()" + "".join(_QUOTE_PAIRS)
_KEYWORDS = ("AND", "OR", "NOT")


class QueryError(ValueError):
    """A search command that cannot be parsed: where (0-based) and why."""

    def __init__(self, reason: str, position: int):
        super().__init__(f"{reason} (position {position})")
        self.reason = reason
        self.position = position


# --- syntax tree -------------------------------------------------------------------------------

@dataclass(frozen=True)
class TextTerm:
    field: str | None      # None: title or abstract
    needle: str            # folded; words separated by single spaces
    truncated: bool = False
    wildcard: bool = False  # one word whose "?" and "*" are wildcards (never with truncated)


@dataclass(frozen=True)
class Classification:
    prefix: str            # folded, without spaces
    field: str = "IPC"     # IPC, CPC or LOC


@dataclass(frozen=True)
class PublicationNumber:
    value: str             # folded, without "-" and spaces (PR: letters and digits only)
    truncated: bool = False
    field: str = "PN"      # PN, AN or PR


@dataclass(frozen=True)
class DateRange:
    start: datetime.date | None
    end: datetime.date | None
    field: str = "PD"      # PD (publication) or AD (application)


@dataclass(frozen=True)
class PatentType:
    value: str             # 發明, 新型 or 設計


@dataclass(frozen=True)
class Near:
    """Both terms in one text of the field, at most `distance` units apart; `left` first when
    `ordered` (ADJ).  Both terms carry the pair's field."""
    left: TextTerm
    right: TextTerm
    distance: int
    ordered: bool
    field: str | None


@dataclass(frozen=True)
class Similar:
    passage: str           # folded; what `similar` picks the terms from


@dataclass(frozen=True)
class Not:
    operand: Node


@dataclass(frozen=True)
class And:
    operands: tuple[Node, ...]


@dataclass(frozen=True)
class Or:
    operands: tuple[Node, ...]


Node = (TextTerm | Classification | PublicationNumber | DateRange | PatentType | Near | Similar
        | Not | And | Or)


# --- tokenizer ---------------------------------------------------------------------------------

@dataclass(frozen=True)
class _Token:
    kind: str              # "(", ")", "AND", "OR", "NOT", "NEAR", "FIELD", "WORD", "PHRASE",
                           # "EOF"
    text: str              # FIELD: the field name in upper case; PHRASE: its content
    position: int
    op: str = ""           # FIELD: "=", ">=", "<=", ">", "<"; NEAR: "NEAR" or "ADJ"
    plain: str = ""        # WORD only: the text in its plain form (see _plain)
    distance: int = 0      # NEAR only

    def shown(self) -> str:
        if self.kind == "FIELD":
            return self.text + self.op
        if self.kind == "PHRASE":
            return f'"{self.text}"'
        return self.text


@functools.lru_cache(maxsize=4096)
def _plain(ch: str) -> str:
    """The character as the tokenizer reads it: a full-width or other compatibility form as
    its plain form, a control character as a space.  A form of more than one character is
    not taken, so that every position in the plain text is the same in the command."""
    if unicodedata.category(ch) == "Cc":
        return " "
    form = unicodedata.normalize("NFKC", ch)
    return form if len(form) == 1 else ch


def _tokenize(command: str) -> list[_Token]:
    plain = "".join(map(_plain, command))
    tokens: list[_Token] = []
    i, n = 0, len(command)
    while i < n:
        ch = plain[i]
        if ch.isspace():
            i += 1
        elif ch in "()":
            tokens.append(_Token(ch, command[i], i))
            i += 1
        elif ch in _QUOTE_PAIRS:
            text, end = _read_phrase(command, plain, i)
            tokens.append(_Token("PHRASE", text, i))
            i = end
        else:
            start = i
            while i < n and not plain[i].isspace() and plain[i] not in _RUN_STOP:
                i += 1
            tokens.extend(_classify_run(command[start:i], plain[start:i], start))
    tokens.append(_Token("EOF", "", n))
    return tokens


def _read_phrase(command: str, plain: str, start: int) -> tuple[str, int]:
    """The content of the phrase opened at `start`, and the index just past its end."""
    closing = _QUOTE_PAIRS[plain[start]]
    text: list[str] = []
    i = start + 1
    while i < len(command):
        ch = plain[i]
        if ch == closing:
            # Inside "...", a doubled quote stands for one literal quote.
            if closing == '"' and plain.startswith('""', i):
                text.append('"')
                i += 2
                continue
            return "".join(text), i + 1
        text.append(" " if ch.isspace() else command[i])
        i += 1
    raise QueryError("引號沒有結束", start)


def _classify_run(run: str, plain: str, start: int) -> list[_Token]:
    field = _FIELD_RE.match(plain)
    if field:
        name, op = field.group(1).upper(), field.group(2)
        if name not in FIELDS:
            raise QueryError(
                f"不認得的欄位「{run[:len(name)]}」，可用的欄位有 {'、'.join(FIELDS)}", start)
        tokens = [_Token("FIELD", name, start, op)]
        if field.end() < len(run):
            # The value is always a term, even when it reads like a keyword (TI=and).
            tokens.append(_Token("WORD", run[field.end():], start + field.end(),
                                 plain=plain[field.end():]))
        return tokens
    if plain.upper() in _KEYWORDS:
        return [_Token(plain.upper(), run, start)]
    if proximity := _proximity(run, plain, start):
        return [proximity]
    if len(plain) > 1 and plain[0] == "-" and (WORD_RE.match(plain[1]) or CJK_RE.match(plain[1])):
        # "-模組": NOT 模組; "-PA=示例": NOT PA=示例.
        rest = _classify_run(run[1:], plain[1:], start + 1)
        if rest[0].kind in (*_KEYWORDS, "NEAR"):
            rest = [_Token("WORD", run[1:], start + 1, plain=plain[1:])]
        return [_Token("NOT", run[0], start), *rest]
    _refuse_other_systems(plain, start)
    return [_Token("WORD", run, start, plain=plain)]


_QUOTE_HINT = "；要找這個英文字請加引號，例如「\"{}\"」"
_PROXIMITY_RE = re.compile(r"(NEAR|ADJ)(?:/(.*))?", re.IGNORECASE | re.DOTALL)


def _proximity(run: str, plain: str, start: int) -> _Token | None:
    """NEAR, ADJ, NEAR/n or ADJ/n as an operator token; None for any other run."""
    written = _PROXIMITY_RE.fullmatch(plain)
    if written is None:
        return None
    name, distance = written.group(1).upper(), written.group(2)
    if distance is None:
        return _Token("NEAR", run, start, name, distance=_DEFAULT_DISTANCE[name])
    if not re.fullmatch("[0-9]+", distance) or int(distance) > MAX_DISTANCE:
        raise QueryError(f"「{run}」的距離要是 0 到 {MAX_DISTANCE} 的整數，例如 {name}/5", start)
    return _Token("NEAR", run, start, name, distance=int(distance))


def _refuse_other_systems(plain: str, start: int) -> None:
    """Refuse the operators of other search systems, which would otherwise be searched as
    words and find nothing without a word said."""
    upper = plain.upper()
    if distance := re.fullmatch(r"W/(\d+)", upper):
        n = distance.group(1)
        raise QueryError(f"不支援 {plain}，請用 ADJ/{n} 或 NEAR/{n}", start)
    if distance := re.fullmatch(r"PRE/(\d+)", upper):
        raise QueryError(f"不支援 {plain}，請用 ADJ/{distance.group(1)}", start)
    if upper in ("SAME", "WITH"):
        raise QueryError(f"不支援 {plain}，請用 NEAR/10 或 AND" + _QUOTE_HINT.format(plain), start)
    if plain.startswith("+"):
        rest = plain.lstrip("+")
        instead = f"，請直接寫「{rest}」（檢索詞並排即是 AND）" if rest else "，請用 AND"
        raise QueryError("不支援前置的「+」" + instead, start)


# --- parser ------------------------------------------------------------------------------------

_OPERAND_START = ("(", "NOT", "FIELD", "WORD", "PHRASE")
_NEAR_SIDE = "要是一個檢索詞或片語（不能是括號內的一組、NOT、日期、號碼或分類號）"


class _Parser:
    """Recursive descent that recurses only into brackets, and only MAX_DEPTH deep: chains of
    NOT and of field prefixes are loops."""

    def __init__(self, tokens: list[_Token]):
        self.tokens = tokens
        self.index = 0
        self.depth = 0       # brackets and NOTs around the current token
        self.terms = 0       # leaf terms so far

    def peek(self) -> _Token:
        return self.tokens[self.index]

    def advance(self) -> _Token:
        token = self.tokens[self.index]
        self.index += 1
        return token

    def enter(self, token: _Token) -> None:
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise QueryError(f"括號與 NOT 的層數太多：最多 {MAX_DEPTH} 層", token.position)

    def count_term(self, token: _Token, weight: int = 1) -> None:
        self.terms += weight
        if self.terms > MAX_TERMS:
            raise QueryError(f"檢索詞太多：最多 {MAX_TERMS} 個", token.position)

    def parse(self) -> Node:
        if self.peek().kind == "EOF":
            raise QueryError("檢索指令是空的", 0)
        node = self.or_expr(None)
        token = self.peek()
        if token.kind != "EOF":
            # Every other token would have been taken as an operand or an operator.
            raise QueryError("多了一個右括號", token.position)
        return node

    def or_expr(self, field: str | None) -> Node:
        operands = [self.and_expr(field)]
        while self.peek().kind == "OR":
            self.advance()
            operands.append(self.and_expr(field))
        return operands[0] if len(operands) == 1 else Or(tuple(operands))

    def and_expr(self, field: str | None) -> Node:
        operands = [self.not_expr(field)]
        while True:
            if self.peek().kind == "AND":
                self.advance()
            elif self.peek().kind not in _OPERAND_START:
                break
            operands.append(self.not_expr(field))
        return operands[0] if len(operands) == 1 else And(tuple(operands))

    def not_expr(self, field: str | None) -> Node:
        nots = 0
        dash: _Token | None = None
        while self.peek().kind == "NOT":
            dash = self.peek() if len(self.peek().text) == 1 else None
            self.enter(self.advance())
            nots += 1
        if dash is not None:
            # "-電池" is NOT of that word alone, so it cannot stand beside NEAR.
            node = self.primary(field)
            if self.peek().kind == "NEAR":
                raise QueryError(f"「{self.peek().text}」左邊要是一個檢索詞或片語，不能是前面加「-」的詞",
                                 dash.position)
        else:
            node = self.near_expr(field)
        for _ in range(nots):
            node = Not(node)
        self.depth -= nots
        return node

    def near_expr(self, field: str | None) -> Node:
        left_start = self.peek()
        left = self.primary(field)
        operator = self.peek()
        if operator.kind != "NEAR":
            return left
        if not isinstance(left, TextTerm):
            raise QueryError(f"「{operator.text}」左邊{_NEAR_SIDE}", left_start.position)
        self.advance()
        right_start = self.peek()
        right = None if right_start.kind == "NOT" else self.primary(left.field)
        if not isinstance(right, TextTerm):
            raise QueryError(f"「{operator.text}」右邊{_NEAR_SIDE}", right_start.position)
        if right.field != left.field:
            raise QueryError(f"「{operator.text}」兩邊要檢索同一個欄位：欄位請寫在左邊的詞或整組前面，"
                             f"例如 {right.field}=(電池 {operator.op} 模組)", right_start.position)
        for term, start in ((left, left_start), (right, right_start)):
            if not (WORD_RE.search(term.needle) or CJK_RE.search(term.needle)):
                raise QueryError(f"「{operator.text}」兩邊的詞要有中文、英文字或數字", start.position)
        if self.peek().kind == "NEAR":
            raise QueryError("不能連用兩個鄰近運算子，請用 AND 連接兩組，例如 (A NEAR B) AND (B NEAR C)",
                             self.peek().position)
        return Near(left, right, operator.distance, operator.op == "ADJ", left.field)

    def primary(self, field: str | None) -> Node:
        token = self.peek()
        while token.kind == "FIELD":
            # The innermost prefix decides: TI= AB= x searches the abstract.
            self.advance()
            if token.text in DATE_FIELDS:
                return self.date_test(token)
            if token.op != "=":
                raise QueryError(f"只有 PD 與 AD 可以用「{token.op}」比較",
                                 token.position + len(token.text))
            field = token.text
            token = self.peek()
        if field == "SIM":
            return self.similar(token)
        if token.kind == "(":
            self.advance()
            self.enter(token)
            node = self.or_expr(field)
            if self.peek().kind != ")":
                raise QueryError("左括號沒有對應的右括號", token.position)
            self.advance()
            self.depth -= 1
            return node
        if token.kind in ("WORD", "PHRASE"):
            self.advance()
            self.count_term(token)
            if field in NUMBER_FIELDS and token.kind == "WORD":
                token = self.spaced_number(token)
            return _leaf(field, token)
        raise self.missing_operand(token)

    def similar(self, token: _Token) -> Similar:
        if token.kind not in ("WORD", "PHRASE"):
            raise QueryError("SIM= 後面要接一段用引號括起的文字，例如 SIM=\"一種電池模組…\"",
                             token.position)
        self.advance()
        self.count_term(token, SIMILAR_TERMS)
        passage = " ".join(fold(token.text).split())
        if not passage_tokens(passage):
            raise QueryError("SIM= 的文字裡沒有可比對的詞：至少要有兩個相連的中文字，"
                             "或兩個字母以上的英文字", token.position)
        return Similar(passage)

    def spaced_number(self, token: _Token) -> _Token:
        """A country code, the number and its kind code written apart (PN=TW I812345 B), as
        one word."""
        if not re.fullmatch("[A-Za-z]{2}", token.plain):
            return token
        parts = [token]
        number = self.peek()
        if number.kind != "WORD" or not re.search(r"\d", number.plain):
            return token
        parts.append(self.advance())
        kind = self.peek()
        if (kind.kind == "WORD" and not number.plain.endswith("*")
                and re.fullmatch(r"[A-Za-z]\d?", kind.plain)):
            parts.append(self.advance())
        return _Token("WORD", " ".join(part.text for part in parts), token.position,
                      plain=" ".join(part.plain for part in parts))

    def missing_operand(self, token: _Token) -> QueryError:
        before = self.tokens[self.index - 1] if self.index else None
        if token.kind == "NEAR" and (before is None or before.kind in ("(", "AND", "OR")):
            return QueryError(f"「{token.text}」前面缺少檢索詞" + _QUOTE_HINT.format(token.text),
                              token.position)
        if token.kind in ("AND", "OR") and (before is None or before.kind == "("):
            return QueryError(f"「{token.text}」前面缺少檢索詞", token.position)
        if before is None:
            # Nothing else can stand first without being an operand: a closing bracket.
            return QueryError("多了一個右括號", token.position)
        if before.kind == "(" and token.kind == ")":
            return QueryError("括號內沒有檢索詞", token.position)
        return QueryError(f"「{before.shown()}」後面缺少檢索詞", token.position)

    def date_test(self, field: _Token) -> DateRange:
        value = self.peek()
        if value.kind != "WORD":
            raise QueryError(f"{field.text} 後面要接日期，例如 {field.text}=20200101:20231231",
                             value.position)
        self.advance()
        self.count_term(value)
        text, at = value.plain, value.position
        if field.op == "=" and ":" in text:
            low, high = text.split(":", 1)
            if not low and not high:
                raise QueryError("日期範圍的兩端不能都空著", at)
            start = _period(low, at)[0] if low else None
            end = _period(high, at + len(low) + 1)[1] if high else None
            if start and end and start > end:
                raise QueryError("日期範圍的起日晚於迄日", at)
            return DateRange(start, end, field.text)
        first, last = _period(text, at)
        # The calendar ends at both sides: nothing lies after its last day or before its first.
        if field.op == ">" and last == datetime.date.max:
            raise QueryError("日期超出範圍：最晚只到 9999-12-31", at)
        if field.op == "<" and first == datetime.date.min:
            raise QueryError("日期超出範圍：最早只從 0001-01-01 起", at)
        one_day = datetime.timedelta(days=1)
        return {
            "=": lambda: DateRange(first, last, field.text),
            ">=": lambda: DateRange(first, None, field.text),
            ">": lambda: DateRange(last + one_day, None, field.text),
            "<=": lambda: DateRange(None, last, field.text),
            "<": lambda: DateRange(None, first - one_day, field.text),
        }[field.op]()


# YYYY, YYYYMM, YYYYMMDD; or with one kind of separator: YYYY-MM, YYYY-MM-DD, YYYY/M/D ...
_DATE_FORMS = (re.compile(r"(\d{4})(?:(\d{2})(\d{2})?)?"),
               re.compile(r"(\d{4})(?:([-/.])(\d{1,2})(?:\2(\d{1,2}))?)?"))


# A 民國 year, or its month: 112, 112年, 112/08, 112-8, 112年8月 (民國 in front or not).
_ROC_PERIOD = re.compile(r"(?:民國)?(\d{1,3})(?:年|(?:[-/.](\d{1,2})|年(\d{1,2})月))?")


def _period(text: str, position: int) -> tuple[datetime.date, datetime.date]:
    """First and last day of the year, month or day that `text` names."""
    compact, separated = (form.fullmatch(text) for form in _DATE_FORMS)
    if compact:
        year, month, day = compact.groups()
    elif separated:
        year, _, month, day = separated.groups()
    elif roc := _ROC_PERIOD.fullmatch(text):
        number, month, written = roc.groups()
        if int(number) == 0:
            raise QueryError(f"「{text}」不是有效的日期", position)
        year, month, day = str(int(number) + ROC_OFFSET), month or written, None
    else:
        try:
            # A whole 民國 date (1120811, 112/08/11, 民國112年8月11日), as the importer reads it.
            single = datetime.date.fromisoformat(parse_date(text))
        except DateError:
            raise QueryError(
                f"「{text}」不是日期，請寫成 YYYYMMDD、YYYY-MM-DD、YYYYMM 或 YYYY，"
                "民國年可寫成 1120811、112/08/11、112/08 或 112", position) from None
        return single, single
    try:
        if month is None:
            return datetime.date(int(year), 1, 1), datetime.date(int(year), 12, 31)
        if day is None:
            last = calendar.monthrange(int(year), int(month))[1]
            return (datetime.date(int(year), int(month), 1),
                    datetime.date(int(year), int(month), last))
        single = datetime.date(int(year), int(month), int(day))
        return single, single
    except ValueError:  # calendar.IllegalMonthError is one too
        raise QueryError(f"「{text}」不是有效的日期", position) from None


_NUMBER_EXAMPLES = {"PN": "公告號，例如 PN=ZZ900123", "AN": "申請號，例如 AN=ZZ104100001",
                    "PR": "優先權號，例如 PR=ZZP201411714"}
_TYPES = {"發明": ("發明", "發明專利", "invention"),
          "新型": ("新型", "新型專利", "utility", "utility model"),
          "設計": ("設計", "設計專利", "新式樣", "design")}
_TYPE_OF_NAME = {fold(name): kind for kind, names in _TYPES.items() for name in names}
_WILDCARD_WORD = re.compile(f"(?:{WORD}|[*?])+")


def _leaf(field: str | None, token: _Token) -> Node:
    phrase = token.kind == "PHRASE"
    needle = " ".join(fold(token.text).split())
    if field == "TY":
        kind = _TYPE_OF_NAME.get(needle)
        if kind is None:
            raise QueryError("TY= 後面要接專利類型：發明、新型或設計", token.position)
        return PatentType(kind)
    if not phrase and ("?" in needle or "*" in needle.rstrip("*")):
        if field in CODE_FIELDS or field in NUMBER_FIELDS:
            raise QueryError(f"{field}= 只能在最後用「*」找開頭相同的值，不能用「?」或中間的「*」",
                             token.position)
        return _wildcard(field, needle, token)
    truncated = not phrase and needle.endswith("*")
    if truncated:
        needle = needle.rstrip("*")
    if not needle:
        raise QueryError("引號內沒有文字" if phrase else "「*」前面要有檢索詞", token.position)
    if field in CODE_FIELDS:
        prefix = needle.replace(" ", "").rstrip("*")
        if not prefix:
            # An empty prefix would select every record that has any code at all.
            raise QueryError(f"{field}= 後面要接分類號，例如 {field}=H01M", token.position)
        return Classification(prefix, field)
    if field in NUMBER_FIELDS:
        value = priority_key(needle) if field == "PR" else number_key(needle)
        if not value:
            raise QueryError(f"{field}= 後面要接{_NUMBER_EXAMPLES[field]}", token.position)
        return PublicationNumber(value, truncated, field)
    if truncated and CJK_RE.match(needle[-1]):
        raise QueryError("中文檢索詞本來就會在文字的任何位置找到，不必加「*」", token.position)
    return TextTerm(field, needle, truncated)


def _wildcard(field: str | None, needle: str, token: _Token) -> Node:
    """A term with "?", or with "*" elsewhere than at its end: one word with wildcards."""
    for at, char in enumerate(needle):
        if char in "*?" and any(CJK_RE.match(near) for near in needle[max(at - 1, 0):at + 2]):
            raise QueryError(
                f"「{char}」不能用在中文旁：中文檢索詞本來就會在文字的任何位置找到，請直接寫中文詞"
                "；「?」與「*」只用在英文字或數字裡", token.position)
    if not WORD_RE.search(needle):
        raise QueryError("「?」與「*」要接在英文字或數字旁，例如 wom?n、colo*r、*charging",
                         token.position)
    if not _WILDCARD_WORD.fullmatch(needle):
        raise QueryError("「?」與「*」只能用在一個英文字或數字裡，不能和空白或其他符號一起用",
                         token.position)
    return TextTerm(field, re.sub(r"\*+", "*", needle), wildcard=True)


def parse(command: str) -> Node:
    """The syntax tree of a search command; raises `QueryError` when it does not parse."""
    if len(command) > MAX_LENGTH:
        raise QueryError(f"檢索指令太長：最多 {MAX_LENGTH} 個字元", MAX_LENGTH)
    surrogate = SURROGATE_RE.search(command)
    if surrogate:
        raise QueryError(
            f"無法辨識的字元（U+{ord(surrogate.group()):04X}），請刪除後重打", surrogate.start())
    return _Parser(_tokenize(command)).parse()

