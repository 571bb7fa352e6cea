"""Whatever is typed into the command row, the parser answers: a syntax tree, or a QueryError
that points into the command and says why in Chinese.

Plain random text rarely forms a command, so besides any text the examples are built from the
pieces commands are made of (keywords, field names, signs, brackets, quotes, dates, their
full-width forms) and from long repeats of them that run into the limits.
"""
import re

from hypothesis import given, settings
from hypothesis import strategies as st

from zelq_host.search.syntax import (
    MAX_DEPTH,
    MAX_TERMS,
    And,
    Classification,
    Not,
    Or,
    PatentType,
    PublicationNumber,
    QueryError,
    TextTerm,
    parse,
)

# Fixed examples and no example store: the same run on every machine, nothing written anywhere.
PROPERTY = settings(max_examples=600, deadline=None, database=None, derandomize=True)

FRAGMENTS = [
    "(", ")", "（", "）", '"', '""', "＂", "「", "」", "｢", "*", "＊", ":", "：", "-", "/",
    "AND", "and", "ＡＮＤ", "OR", "ｏｒ", "ＯＲ", "NOT", "Not", "ＮＯＴ",
    "TI=", "ＴＩ＝", "ab=", "PA=", "IN=", "IPC=", "ＩＰＣ＝", "PN=", "PD=", "PD>", "PD>=",
    "PD<", "PD<=", "ＰＤ＞＝", "PD＜", "XY=", "TI>=",
    "CL=", "de=", "TX=", "AG=", "CPC=", "LOC=", "AN=", "PR=", "AD=", "AD<", "ＡＤ＞＝", "TY=",
    "發明", "design", "W/5", "pre/3", "SAME", "with", "NEAR/2", "adj", "ＡＤＪ／３", "NEAR/101",
    "+", "-", "?", "？", "wom?n",
    "*charging", "TW", "I812345", "B", "民國", "112", "112/08/11", "1100101", "年",
    "電池", "電", "固態電池", "battery", "batter*", "H01M", "ZZ000001", "㈱", "ﷺ",
    "2020", "20200101", "2020-02", "20230101:20200101", "9999", "0000", "0001", "99991231",
    "２０２０", "13", "32",
    "\ud800", "\udfff", "\x00", "\x1b", "\x7f", "\t", "\n", "\u3000", "\u200b",
]
SEPARATORS = st.sampled_from(["", " ", " ", "  ", "\t", "\u3000"])
# Any character at all: lone surrogates, controls, unassigned code points included.
ANY_CHARACTER = st.characters(exclude_categories=())
FEW_CHARACTERS = st.sampled_from(sorted(set("".join(FRAGMENTS))))

piece = st.one_of(
    st.sampled_from(FRAGMENTS),
    st.text(ANY_CHARACTER, max_size=3),
    # Long runs of one piece reach the limits of depth, term count and length.
    st.builds(lambda fragment, times: fragment * times,
              st.sampled_from(["(", "（", "NOT ", "NOT (", "TI=(", "電池 OR ", "a ", "PD=2020 ",
                               ")", "x"]),
              st.integers(0, 1200)),
)
commands = st.lists(st.tuples(piece, SEPARATORS), max_size=24).map(
    lambda parts: "".join(text + gap for text, gap in parts))
any_text = st.one_of(st.text(ANY_CHARACTER, max_size=80), st.text(FEW_CHARACTERS, max_size=80),
                     commands)

CHINESE = re.compile("[\u4e00-\u9fff]")


def nodes(node, above=0):
    """Every node of a syntax tree, with the number of operators above it."""
    yield node, above
    if isinstance(node, Not):
        yield from nodes(node.operand, above + 1)
    elif isinstance(node, (And, Or)):
        for operand in node.operands:
            yield from nodes(operand, above + 1)


def answer(command):
    try:
        return parse(command)
    except QueryError as error:
        return error


# About a quarter of the generated commands of either kind parse; a share far below that means
# the generators, or the parser, have stopped producing trees, and the properties below would
# then hold of error messages alone.
LEAST_PARSED = 0.15


def parsed_share(strategy, check):
    """Run `check(command)` over the generated commands; the share of them that parsed."""
    parsed = []

    @PROPERTY
    @given(strategy)
    def run(command):
        parsed.append(check(command))

    run()
    return sum(parsed) / len(parsed)


def test_any_text_gives_a_tree_or_a_positioned_error():
    assert parsed_share(any_text, tree_or_positioned_error) >= LEAST_PARSED


def tree_or_positioned_error(command):
    result = answer(command)
    if isinstance(result, QueryError):
        assert 0 <= result.position <= len(command)
        assert CHINESE.search(result.reason)
        return False
    leaves = [(node, above) for node, above in nodes(result)
              if not isinstance(node, (Not, And, Or))]
    assert len(leaves) <= MAX_TERMS
    assert max(above for _, above in leaves) <= 2 * MAX_DEPTH + 2
    for leaf, _ in leaves:
        match leaf:
            case TextTerm(needle=text) | Classification(prefix=text) | \
                    PublicationNumber(value=text) | PatentType(value=text):
                # Every value the compiler binds can be stored and compared by the database.
                assert text
                text.encode("utf-8")
                assert not re.search("[\x00-\x1f\x7f-\x9f]", text)
    return True


FULL_WIDTH = {code: code + 0xFEE0 for code in range(0x21, 0x7F)} | {0x20: 0x3000}
plain_commands = st.lists(
    st.tuples(st.sampled_from([f for f in FRAGMENTS if f.isascii() and f.isprintable()]
                              + ["solid state", "x1", "7/35"]),
              st.sampled_from(["", " ", "  "])),
    max_size=16,
).map(lambda parts: "".join(text + gap for text, gap in parts))


def test_full_width_commands_read_like_their_plain_forms():
    assert parsed_share(plain_commands, wide_reads_like_plain) >= LEAST_PARSED


def wide_reads_like_plain(command):
    plain, wide = answer(command), answer(command.translate(FULL_WIDTH))
    if isinstance(plain, QueryError):
        assert isinstance(wide, QueryError)
        assert wide.position == plain.position
        return False
    assert wide == plain
    return True
