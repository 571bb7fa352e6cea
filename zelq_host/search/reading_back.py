"""A search command read back in plain Chinese words, for a reader who does not know the
command language: `TI=電池 AND NOT PA=示例` reads 名稱含「電池」，且申請人不含「示例」.

The reading is made from the syntax tree, so it says what the engine searches: terms as they
are compared (folded: half-width, lower case), a bare term as "名稱或摘要", dates as the days
the test takes in.  A group inside another group is bracketed, so the words keep the
command's precedence.
"""
from __future__ import annotations

import datetime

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
    Similar,
    TextTerm,
)

# What each text field searches, as the report names the fields.
FIELD_NAMES = {None: "名稱或摘要", "TI": "名稱", "AB": "摘要", "PA": "申請人", "IN": "發明人",
               "CL": "申請專利範圍", "DE": "說明書", "TX": "名稱、摘要、申請專利範圍或說明書",
               "AG": "代理人"}
CODE_NAMES = {"IPC": "國際分類（IPC）", "CPC": "CPC 分類", "LOC": "國際工業設計分類（LOC）"}
DATE_NAME = "公開／公告日"
# A passage of SIM= is read back by its beginning.
_PASSAGE_SHOWN = 30


def read_back(tree: Node) -> str:
    """The command of `tree` in words."""
    return _read(tree, negated=False)


def _read(node: Node, negated: bool) -> str:
    if isinstance(node, Not):
        operand = node.operand
        if isinstance(operand, And | Or) and not negated:
            return f"非（{_read(operand, False)}）"
        return _read(operand, not negated)
    if isinstance(node, And | Or):
        if negated:
            return f"非（{_read(node, False)}）"
        merged = _same_field_terms(node)
        if merged is not None:
            return merged
        joint = "，且" if isinstance(node, And) else "，或"
        return joint.join(_operand(operand) for operand in node.operands)
    return _leaf(node, negated)


def _operand(node: Node) -> str:
    text = _read(node, negated=False)
    # A group inside a group is bracketed; a negated group already is.
    if isinstance(node, And | Or) and _same_field_terms(node) is None:
        return f"（{text}）"
    return text


def _same_field_terms(node: And | Or) -> str | None:
    """Terms of one field joined by OR read as one: 名稱含「電池」或「battery」."""
    if not isinstance(node, Or):
        return None
    terms = [operand for operand in node.operands if isinstance(operand, TextTerm)]
    if len(terms) != len(node.operands) or len({term.field for term in terms}) != 1:
        return None
    return f"{FIELD_NAMES[terms[0].field]}含" + "或".join(_term(term) for term in terms)


def _term(term: TextTerm) -> str:
    if term.truncated:
        return f"以「{term.needle}」開頭的詞"
    return f"「{term.needle}」"


def _leaf(node: Node, negated: bool) -> str:
    if isinstance(node, TextTerm):
        field = FIELD_NAMES[node.field]
        if negated:
            field = "名稱與摘要都" if node.field is None else field
            return f"{field}不含{_term(node)}"
        return f"{field}含{_term(node)}"
    if isinstance(node, Near):
        field = FIELD_NAMES[node.field]
        if node.ordered and node.distance == 0:
            pair = f"{_term(node.left)}後面緊接{_term(node.right)}"
        elif node.ordered:
            pair = f"{_term(node.left)}後面 {node.distance} 個字詞內有{_term(node.right)}"
        else:
            pair = f"{_term(node.left)}與{_term(node.right)}相隔不超過 {node.distance} 個字詞"
        return f"非（{field}中{pair}）" if negated else f"{field}中{pair}"
    if isinstance(node, Classification):
        verb = "不以" if negated else "以"
        return f"{CODE_NAMES[node.field]}{verb}「{node.prefix.upper()}」開頭"
    if isinstance(node, PatentType):
        return f"專利類型{'不是' if negated else '是'}{node.value}"
    if isinstance(node, Similar):
        passage = node.passage
        if len(passage) > _PASSAGE_SHOWN:
            passage = passage[:_PASSAGE_SHOWN] + "…"
        return f"{'不' if negated else ''}相似於「{passage}」的專利"
    if isinstance(node, PublicationNumber):
        number = node.value.upper()
        if node.truncated:
            return f"號碼{'不以' if negated else '以'}「{number}」開頭"
        return f"號碼{'不是' if negated else '是'}「{number}」（不論種類代碼）"
    if isinstance(node, DateRange):
        return _dates(node, negated)
    raise TypeError(f"not a node of the syntax tree: {node!r}")


def _dates(node: DateRange, negated: bool) -> str:
    start, end = node.start, node.end
    if start is not None and end is not None:
        if start == end:
            return f"{DATE_NAME}{'不是' if negated else '是'} {_day(start)}"
        where = "不在" if negated else "在"
        return f"{DATE_NAME}{where} {_day(start)} 至 {_day(end)} 之間"
    if start is not None:
        return (f"{DATE_NAME}早於 {_day(start)}" if negated
                else f"{DATE_NAME}在 {_day(start)} 當日或之後")
    assert end is not None  # the parser never makes a range open at both ends
    return (f"{DATE_NAME}晚於 {_day(end)}" if negated
            else f"{DATE_NAME}在 {_day(end)} 當日或之前")


def _day(day: datetime.date) -> str:
    return day.isoformat()
