"""The search command language: what a patent searcher types into the entry row "檢索指令".

A command is parsed into a small syntax tree and compiled to a WHERE clause whose every value
is a bound parameter; the text of the command never becomes part of the SQL itself.

Grammar (EBNF; the keywords AND, OR, NOT and the field names are case-insensitive)::

    query      = or_expr EOF
    or_expr    = and_expr { "OR" and_expr }
    and_expr   = not_expr { [ "AND" ] not_expr }     (two operands side by side mean AND)
    not_expr   = "NOT" not_expr | primary
    primary    = "(" or_expr ")"
               | field "=" primary                   (field = TI | AB | PA | IN | IPC | PN)
               | "PD" date_test
               | PHRASE | TERM
    date_test  = "=" DATE | "=" [ DATE ] ":" [ DATE ]
               | ( ">=" | "<=" | ">" | "<" ) DATE
    DATE       = YYYY | YYYYMM | YYYYMMDD | YYYY-MM | YYYY-MM-DD   ("/" or "." also separate)
    PHRASE     = '"' { character | '""' } '"' | "「" { character } "」"
    TERM       = a run of characters other than white space, parentheses and quotes;
                 one trailing "*" makes it a prefix

Precedence: NOT binds tighter than AND, AND tighter than OR; parentheses group.

Full-width letters, digits and signs read like their plain forms everywhere, keywords, field
names, comparison signs, brackets, quotes, ``*`` and ``:`` included: ``ＴＩ＝電池 ＯＲ
ｂａｔｔｅｒｙ``, ``ＰＤ＞＝２０２０``, ``（電池）``, ``＂solid state＂``.  Control characters
(a pasted tab or NUL) separate terms like a space.

Limits, far above what a person types; a command beyond one is refused with an error that
names it, and the compiler relies on them to size its SQL:

- `MAX_LENGTH`: at most 4,000 characters;
- `MAX_TERMS`: at most 256 leaf terms (text terms, phrases, IPC=, PN= and PD tests);
- `MAX_DEPTH`: at most 32 levels of parentheses and NOT, counted together.  The syntax tree is
  then at most 2 * MAX_DEPTH + 2 levels of `And`, `Or` and `Not` deep.

What matches:

- A bare term or phrase searches the title and the abstract; TI= the title, AB= the abstract,
  PA= the applicant, IN= the inventors.  A field prefix in front of a parenthesised group
  applies to every term inside it, e.g. ``TI=(電池 OR battery)``.
- Matching ignores case and character width (NFKC, then casefold).
- A term that starts or ends with a Latin letter or digit matches whole words at that end:
  ``battery`` does not find "batteries", ``batter*`` does.
- Chinese text has no word boundaries, so a Chinese term matches anywhere inside the text:
  ``電池`` finds "固態電池模組".  A Chinese term needs at least two characters.
- A phrase matches its words in this order with any white space between them.
- Every other character (' " % _ ; - and the like) is searched literally.
- IPC= matches classification codes that start with the value, spaces ignored:
  ``IPC=H01M`` or ``IPC="H01M 10/0525"``.
- PN= matches a publication number with or without its kind code (``PN=ZZ900123`` finds
  ZZ900123A); ``PN=ZZ9001*`` matches by prefix.
- PD tests the publication date: ``PD=20200101:20231231`` (both ends included, either end may
  be left open), ``PD=2021`` (the whole year), ``PD>=2020-06``, ``PD<20190101``.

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

__all__ = [
    "MAX_DEPTH", "MAX_LENGTH", "MAX_TERMS", "And", "Classification", "DateRange", "Not", "Or",
    "PublicationNumber", "QueryError", "SqlQuery", "TextTerm", "compile_query", "count_matches",
    "fold", "parse",
]

MAX_LENGTH = 4000
MAX_TERMS = 256
MAX_DEPTH = 32

# Han ideographs, kana, bopomofo, hangul and the CJK symbol blocks: text without spaces between
# words, where a term can only be found as a substring.
_CJK = (
    "\u2e80-\u2fdf\u3040-\u30ff\u3100-\u312f\u31a0-\u31ff\u3400-\u4dbf\u4e00-\u9fff"
    "\uac00-\ud7af\uf900-\ufaff\U00020000-\U0002fa1f"
)
# A letter or digit of a spaced language: the characters whose runs form words.
_WORD = f"[^\\W_{_CJK}]"
_WORD_RE = re.compile(_WORD)
_CJK_RE = re.compile(f"[{_CJK}]")
# Half of a surrogate pair cannot be encoded for the database, nor shown.
_SURROGATE_RE = re.compile("[\ud800-\udfff]")

TEXT_FIELDS = ("TI", "AB", "PA", "IN")
FIELDS = (*TEXT_FIELDS, "IPC", "PN", "PD")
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


def fold(text: str) -> str:
    """The form in which both the records and the terms are compared."""
    return unicodedata.normalize("NFKC", text).casefold()


# --- syntax tree -------------------------------------------------------------------------------

@dataclass(frozen=True)
class TextTerm:
    field: str | None      # None: title or abstract
    needle: str            # folded; words separated by single spaces
    truncated: bool = False


@dataclass(frozen=True)
class Classification:
    prefix: str            # folded, without spaces


@dataclass(frozen=True)
class PublicationNumber:
    value: str             # folded, without "-" and spaces
    truncated: bool = False


@dataclass(frozen=True)
class DateRange:
    start: datetime.date | None
    end: datetime.date | None


@dataclass(frozen=True)
class Not:
    operand: Node


@dataclass(frozen=True)
class And:
    operands: tuple[Node, ...]


@dataclass(frozen=True)
class Or:
    operands: tuple[Node, ...]


Node = TextTerm | Classification | PublicationNumber | DateRange | Not | And | Or


# --- tokenizer ---------------------------------------------------------------------------------

@dataclass(frozen=True)
class _Token:
    kind: str              # "(", ")", "AND", "OR", "NOT", "FIELD", "WORD", "PHRASE", "EOF"
    text: str              # FIELD: the field name in upper case; PHRASE: its content
    position: int
    op: str = ""           # FIELD only: "=", ">=", "<=", ">", "<"
    plain: str = ""        # WORD only: the text in its plain form (see _plain)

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
    return [_Token("WORD", run, start, plain=plain)]


# --- parser ------------------------------------------------------------------------------------

_OPERAND_START = ("(", "NOT", "FIELD", "WORD", "PHRASE")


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

    def count_term(self, token: _Token) -> None:
        self.terms += 1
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
        while self.peek().kind == "NOT":
            self.enter(self.advance())
            nots += 1
        node = self.primary(field)
        for _ in range(nots):
            node = Not(node)
        self.depth -= nots
        return node

    def primary(self, field: str | None) -> Node:
        token = self.peek()
        while token.kind == "FIELD":
            # The innermost prefix decides: TI= AB= x searches the abstract.
            self.advance()
            if token.text == "PD":
                return self.date_test(token)
            if token.op != "=":
                raise QueryError(f"只有 PD 可以用「{token.op}」比較",
                                 token.position + len(token.text))
            field = token.text
            token = self.peek()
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
            return _leaf(field, token)
        raise self.missing_operand(token)

    def missing_operand(self, token: _Token) -> QueryError:
        before = self.tokens[self.index - 1] if self.index else None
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
            raise QueryError("PD 後面要接日期，例如 PD=20200101:20231231", value.position)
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
            return DateRange(start, end)
        first, last = _period(text, at)
        # The calendar ends at both sides: nothing lies after its last day or before its first.
        if field.op == ">" and last == datetime.date.max:
            raise QueryError("日期超出範圍：最晚只到 9999-12-31", at)
        if field.op == "<" and first == datetime.date.min:
            raise QueryError("日期超出範圍：最早只從 0001-01-01 起", at)
        one_day = datetime.timedelta(days=1)
        return {
            "=": lambda: DateRange(first, last),
            ">=": lambda: DateRange(first, None),
            ">": lambda: DateRange(last + one_day, None),
            "<=": lambda: DateRange(None, last),
            "<": lambda: DateRange(None, first - one_day),
        }[field.op]()


# YYYY, YYYYMM, YYYYMMDD; or with one kind of separator: YYYY-MM, YYYY-MM-DD, YYYY/M/D ...
_DATE_FORMS = (re.compile(r"(\d{4})(?:(\d{2})(\d{2})?)?"),
               re.compile(r"(\d{4})(?:([-/.])(\d{1,2})(?:\2(\d{1,2}))?)?"))


def _period(text: str, position: int) -> tuple[datetime.date, datetime.date]:
    """First and last day of the year, month or day that `text` names."""
    compact, separated = (form.fullmatch(text) for form in _DATE_FORMS)
    if compact:
        year, month, day = compact.groups()
    elif separated:
        year, _, month, day = separated.groups()
    else:
        raise QueryError(
            f"「{text}」不是日期，請寫成 YYYYMMDD、YYYY-MM-DD、YYYYMM 或 YYYY", position)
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


def _leaf(field: str | None, token: _Token) -> Node:
    phrase = token.kind == "PHRASE"
    needle = " ".join(fold(token.text).split())
    truncated = not phrase and needle.endswith("*")
    if truncated:
        needle = needle.rstrip("*")
    if not needle:
        raise QueryError("引號內沒有文字" if phrase else "「*」前面要有檢索詞", token.position)
    if field == "IPC":
        prefix = needle.replace(" ", "").rstrip("*")
        if not prefix:
            # An empty prefix would select every record that has any code at all.
            raise QueryError("IPC= 後面要接分類號，例如 IPC=H01M", token.position)
        return Classification(prefix)
    if field == "PN":
        value = re.sub(r"[\s-]", "", needle)
        if not value:
            raise QueryError("PN= 後面要接公告號，例如 PN=ZZ900123", token.position)
        return PublicationNumber(value, truncated)
    if len(needle) == 1 and _CJK_RE.match(needle):
        raise QueryError("中文檢索詞至少要兩個字", token.position)
    return TextTerm(field, needle, truncated)


def parse(command: str) -> Node:
    """The syntax tree of a search command; raises `QueryError` when it does not parse."""
    if len(command) > MAX_LENGTH:
        raise QueryError(f"檢索指令太長：最多 {MAX_LENGTH} 個字元", MAX_LENGTH)
    surrogate = _SURROGATE_RE.search(command)
    if surrogate:
        raise QueryError(
            f"無法辨識的字元（U+{ord(surrogate.group()):04X}），請刪除後重打", surrogate.start())
    return _Parser(_tokenize(command)).parse()


# --- matching, used from SQL as the function zelq_count ---------------------------------------

@functools.lru_cache(maxsize=512)
def _pattern(needle: str, truncated: bool) -> re.Pattern[str]:
    body = r"\s+".join(re.escape(word) for word in needle.split(" "))
    if _WORD_RE.match(needle[0]):
        body = f"(?<!{_WORD})" + body
    if not truncated and _WORD_RE.match(needle[-1]):
        body += f"(?!{_WORD})"
    return re.compile(body)


def count_matches(folded_text: str | None, needle: str, truncated: int) -> int:
    """How often a term occurs in text that has already been folded."""
    if not folded_text:
        return 0
    return sum(1 for _ in _pattern(needle, bool(truncated)).finditer(folded_text))


# --- index text and compiler -------------------------------------------------------------------
#
# The records are searched through an SQLite FTS5 index whose columns hold each text already cut
# into tokens, separated by single spaces (FTS5 splits them at the spaces and nowhere else):
# every maximal run of word characters is one token, and every run of Chinese characters gives
# its overlapping two-character pieces ("固態電池" -> 固態 態電 電池), a lone character itself.
# A term is then a phrase of the same tokens.  Where that phrase finds exactly what the regular
# expression of `count_matches` finds (one word, or one run of two or more Chinese characters),
# the index answers alone; otherwise the phrase finds a superset of the records and
# `count_matches` checks each of them, so the hits are always those of the matching rules.

_PIECE_RE = re.compile(f"({_WORD}+)|([{_CJK}]+)")

# The FTS5 columns, in the order of the table.
FTS_COLUMNS = ("title", "abstract", "applicant", "inventors", "ipc")
_FTS_FIELDS = {None: "{title abstract}", "TI": "title", "AB": "abstract", "PA": "applicant",
               "IN": "inventors"}
# The only column names that ever reach the SQL text; they come from here, never from a command.
_TEXT_COLUMNS = {
    None: ("title_f", "abstract_f"),
    "TI": ("title_f",),
    "AB": ("abstract_f",),
    "PA": ("applicant_f",),
    "IN": ("inventors_f",),
}
_IN_INDEX = "p.id IN (SELECT rowid FROM patents_fts WHERE patents_fts MATCH ?)"


def _pairs(run: str) -> list[str]:
    return [run] if len(run) == 1 else [run[i:i + 2] for i in range(len(run) - 1)]


def index_text(folded_text: str) -> str:
    """The tokens of folded text as the FTS5 column holds them."""
    tokens: list[str] = []
    for piece in _PIECE_RE.finditer(folded_text):
        word, han = piece.groups()
        tokens.extend([word] if word else _pairs(han))
    return " ".join(tokens)


def _phrase(term: TextTerm, columns: str | None = None) -> str | None:
    """An FTS5 phrase that finds every record the term matches (None: no token to look up),
    in the columns of its field or in `columns`."""
    needle = term.needle
    tokens: list[str] = []
    prefix = False
    for piece in _PIECE_RE.finditer(needle):
        word, han = piece.groups()
        at_start, at_end = piece.start() == 0, piece.end() == len(needle)
        if word:
            tokens.append(word)
            prefix = at_end and term.truncated
        elif len(han) > 1:
            tokens.extend(_pairs(han))
            prefix = False
        elif at_start:
            # A lone character at the start may end a longer run of the text, where it is the
            # second half of a pair: no token stands for it.
            tokens.clear()
        else:
            # After another character of the term it starts a run of the text: by itself, or as
            # the first half of a pair when the text goes on with Chinese.
            tokens.append(han)
            prefix = at_end
    if not tokens:
        return None
    columns = columns or _FTS_FIELDS[term.field]
    return f'{columns} : "{" ".join(tokens)}"' + (" *" if prefix else "")


def _exact(term: TextTerm) -> bool:
    """Whether the phrase of the term finds exactly what `count_matches` finds."""
    whole = _PIECE_RE.fullmatch(term.needle)
    return whole is not None and (whole.group(1) is not None or len(whole.group(2)) > 1)


def _balanced(joiner: str, parts: list[str]) -> str:
    """The parts joined, parenthesised as a balanced tree so that the nesting that SQLite and
    FTS5 parse grows with the logarithm of their number."""
    if len(parts) == 1:
        return parts[0]
    middle = len(parts) // 2
    return (f"({_balanced(joiner, parts[:middle])}){joiner}"
            f"({_balanced(joiner, parts[middle:])})")


def _fts(node: Node) -> str | None:
    """The node as one FTS5 expression that finds exactly its records, or None."""
    if isinstance(node, TextTerm):
        return _phrase(node) if _exact(node) else None
    if isinstance(node, Classification):
        # The codes are tokens of their own, so "starts with" is a prefix query.
        return 'ipc : "{}" *'.format(node.prefix.replace('"', '""'))
    if isinstance(node, Or):
        parts = [_fts(operand) for operand in node.operands]
        return None if None in parts else _balanced(" OR ", parts)  # type: ignore[arg-type]
    if isinstance(node, And):
        positive, negative = [], []
        for operand in node.operands:
            if isinstance(operand, Not):
                part = _fts(operand.operand)
                negative.append(part)
            else:
                part = _fts(operand)
                positive.append(part)
            if part is None:
                return None
        # FTS5 has no NOT of its own, only "a NOT b": a conjunction needs a positive part.
        if not positive:
            return None
        expression = _balanced(" AND ", positive)  # type: ignore[arg-type]
        if negative:
            expression = f"({expression}) NOT ({_balanced(' OR ', negative)})"  # type: ignore[arg-type]
        return expression
    return None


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


def compile_query(node: Node) -> SqlQuery:
    """The command's tree as SQL, with every value of the command a bound parameter."""
    conjuncts = node.operands if isinstance(node, And) else (node,)
    in_title, elsewhere = _rank_parts(node)
    whole = _fts(node)
    if whole is not None:
        return SqlQuery(whole, "", (), in_title, elsewhere)
    positive: list[str] = []
    negative: list[str] = []
    rest: list[Node] = []
    verified: list[TextTerm] = []
    for operand in conjuncts:
        if (part := _fts(operand)) is not None:
            positive.append(part)
        elif isinstance(operand, TextTerm) and (part := _phrase(operand)) is not None:
            positive.append(part)
            verified.append(operand)
        elif isinstance(operand, Not) and (part := _fts(operand.operand)) is not None:
            negative.append(part)
        else:
            rest.append(operand)
    params: list[object] = []
    tests = [_verify(term, params) for term in verified]
    if positive:
        match = _balanced(" AND ", positive)
        if negative:
            match = f"({match}) NOT ({_balanced(' OR ', negative)})"
        tests += [_where(operand, params) for operand in rest]
        return SqlQuery(match, _balanced(" AND ", tests) if tests else "", tuple(params),
                        in_title, elsewhere)
    tests = [_where(operand, params) for operand in conjuncts]
    return SqlQuery(None, _balanced(" AND ", tests), tuple(params), in_title, elsewhere)


# Where a term of each field counts for the ranking: the title, and the other columns.
_RANK_COLUMNS = {None: ("title", "abstract"), "TI": ("title", None), "AB": (None, "abstract"),
                 "PA": (None, "applicant"), "IN": (None, "inventors")}


def _rank_parts(node: Node) -> tuple[str | None, str | None]:
    title: list[str] = []
    other: list[str] = []
    for term in dict.fromkeys(_positive_terms(node)):
        for columns, parts in zip(_RANK_COLUMNS[term.field], (title, other), strict=True):
            if columns is not None and (phrase := _phrase(term, columns)) is not None:
                parts.append(phrase)
    return (_balanced(" OR ", title) if title else None,
            _balanced(" OR ", other) if other else None)


def _verify(term: TextTerm, params: list[object]) -> str:
    tests = []
    for column in _TEXT_COLUMNS[term.field]:
        tests.append(f"zelq_count(p.{column}, ?, ?) > 0")
        params += [term.needle, int(term.truncated)]
    return _balanced(" OR ", tests)


def _where(node: Node, params: list[object]) -> str:
    if (whole := _fts(node)) is not None:
        params.append(whole)
        return _IN_INDEX
    if isinstance(node, TextTerm):
        phrase = _phrase(node)
        if phrase is None:
            return _verify(node, params)
        params.append(phrase)
        return f"{_IN_INDEX} AND ({_verify(node, params)})"
    if isinstance(node, PublicationNumber):
        if node.truncated:
            following = _following(node.value)
            if following is None:
                params.append(node.value)
                return "instr(p.number_f, ?) = 1"
            # The numbers that start with the value, as a range of the number index.
            params += [node.value, following]
            return "(p.number_f >= ? AND p.number_f < ?)"
        params += [node.value, node.value]
        return "(p.number_f = ? OR p.number_base_f = ?)"
    if isinstance(node, DateRange):
        tests = []
        if node.start:
            tests.append("p.publication_date >= ?")
            params.append(node.start.isoformat())
        if node.end:
            tests.append("p.publication_date <= ?")
            params.append(node.end.isoformat())
        return "(" + " AND ".join(tests) + ")"
    if isinstance(node, Not):
        return f"NOT ({_where(node.operand, params)})"
    # A classification prefix is always answered by the index above.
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
    if isinstance(node, (And, Or)):
        return [term for operand in node.operands for term in _positive_terms(operand)]
    return []
