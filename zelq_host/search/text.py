"""Text as the engine compares it: folding, the Chinese ranges, the tokens of the full-text
index, and the rule by which publication numbers are compared.

Both the records and the terms of a command pass through here, so a rule changed here changes
both sides at once; a number folded one way in the index and another in a PN= term would stop
matching.
"""
from __future__ import annotations

import functools
import operator
import re
import unicodedata
from pathlib import Path

# Han ideographs, kana, bopomofo, hangul and the CJK symbol blocks: text without spaces between
# words, where a term can only be found as a substring.
CJK = (
    "\u2e80-\u2fdf\u3040-\u30ff\u3100-\u312f\u31a0-\u31ff\u3400-\u4dbf\u4e00-\u9fff"
    "\uac00-\ud7af\uf900-\ufaff\U00020000-\U0002fa1f"
)
# A letter or digit of a spaced language: the characters whose runs form words.
WORD = f"[^\\W_{CJK}]"
WORD_RE = re.compile(WORD)
CJK_RE = re.compile(f"[{CJK}]")
# Half of a surrogate pair cannot be encoded for the database, nor shown.
SURROGATE_RE = re.compile("[\ud800-\udfff]")


def _fold_table() -> dict[int, str]:
    table: dict[int, str] = {}
    lines = (Path(__file__).parent / "fold_table.txt").read_text(encoding="utf-8").splitlines()
    for line in lines:
        if line and not line.startswith("#"):
            char, form = line.split("\t")
            table[ord(char)] = form
    return table


# Each Chinese character that is compared as another one: the Simplified forms and the Taiwan
# variants as their Traditional form (台 as 臺, 电 as 電, 为 and 爲 as 為), from OpenCC's
# character dictionaries (see tools/make_fold_table.py for the rule).  One character for one,
# so that the folded text is as long as the text NFKC and casefold made.
FOLD_TABLE = _fold_table()


def fold(text: str) -> str:
    """The form in which both the records and the terms are compared: NFKC, casefold, and each
    Chinese character in its canonical form.  Only the compared columns and the index hold it;
    the text shown and written stays as it came."""
    return unicodedata.normalize("NFKC", text).casefold().translate(FOLD_TABLE)


def clean_number(number: str) -> str:
    """A publication number without the invisible format characters (byte-order marks,
    zero-width spaces and joiners, direction marks) that copies from other programs carry: a
    number with one is the same number, shown, stored and compared without it."""
    if number.isascii():
        return number
    visible = "".join(char for char in number if unicodedata.category(char) != "Cf")
    # A mark that stood beside a space leaves the space at an end or doubled.
    return " ".join(visible.split())


def number_key(folded: str) -> str:
    """A folded publication number as it is compared: without format characters, white space
    and hyphens.  The numbers of the index (`folded_number`) and those of PN= terms both come
    from here."""
    return re.sub(r"[\s-]", "", clean_number(folded))


def folded_number(number: str) -> str:
    """A record's publication number as the index holds it."""
    return number_key(fold(clean_number(number)))


def number_base(key: str) -> str:
    """A compared number without its kind code (A, B, B1 ...), which a PN= term may leave out."""
    return re.sub(r"[a-z]\d?$", "", key)


# A country code: two letters before the digits, or before the one letter of a Taiwanese
# number (TW I812345, TW M640001).  What follows it never starts with another one.
_COUNTRY = re.compile(r"[a-z]{2}(?=[a-z]?\d)")


def has_country(key: str) -> bool:
    """Whether a compared number starts with a country code."""
    return _COUNTRY.match(key) is not None


def number_forms(key: str) -> set[str]:
    """The forms by which a compared number is found: whole, without its kind code, and both
    without the country code."""
    bare = _COUNTRY.sub("", key, count=1)
    return {form for form in (key, number_base(key), bare, number_base(bare)) if form}


def priority_key(number: str) -> str:
    """A priority number as it is compared: folded, its letters and digits only, since the
    offices write them with "/", ",", "-" and "." in many ways (17/123,456; 2022-123456)."""
    return re.sub(r"[\W_]", "", fold(clean_number(number)))


# --- matching, the check of a candidate's text ----------------------------------------------

@functools.lru_cache(maxsize=512)
def _pattern(needle: str, truncated: bool) -> re.Pattern[str]:
    body = r"\s+".join(re.escape(word) for word in needle.split(" "))
    if WORD_RE.match(needle[0]):
        body = f"(?<!{WORD})" + body
    if not truncated and WORD_RE.match(needle[-1]):
        body += f"(?!{WORD})"
    return re.compile(body)


def term_pattern(needle: str, truncated: bool) -> re.Pattern[str]:
    """The expression that finds a folded term in folded text, by the matching rules."""
    return _pattern(needle, truncated)


@functools.lru_cache(maxsize=512)
def _wildcard(needle: str) -> re.Pattern[str]:
    body = "".join(f"{WORD}*" if char == "*" else WORD if char == "?" else re.escape(char)
                   for char in needle)
    return re.compile(f"(?<!{WORD}){body}(?!{WORD})")


def wildcard_pattern(needle: str) -> re.Pattern[str]:
    """The expression that finds a folded word with wildcards as a whole word."""
    return _wildcard(needle)


def count_wildcard(folded_text: str | None, needle: str) -> int:
    """How often a word with wildcards ("?" one letter or digit, "*" any run of them) occurs
    as a whole word in folded text."""
    if not folded_text:
        return 0
    return sum(1 for _ in _wildcard(needle).finditer(folded_text))


def count_matches(folded_text: str | None, needle: str, truncated: int) -> int:
    """How often a term occurs in text that has already been folded."""
    if not folded_text:
        return 0
    return sum(1 for _ in _pattern(needle, bool(truncated)).finditer(folded_text))


# --- index tokens ------------------------------------------------------------------------------
#
# The records are searched through a full-text index whose text fields hold each text already
# cut into tokens, separated by single spaces (the index splits them at the spaces and nowhere
# else): every maximal run of word characters is one token, and every character of a run of
# Chinese starts one token, the character with the one after it, or alone at the end of the run
# ("固態電池" -> 固態 態電 電池 池).  A term of one character is then found as the first
# character of a token, wherever it stands; a longer one is the phrase of its pairs.
#
# Two runs of Chinese that follow one another with only spaces or punctuation between them (two
# clauses, two names of a list) have the token BOUNDARY between them, so that no term is found
# across the two.  No term ever gives BOUNDARY itself, since it is neither a word nor a Chinese
# character.

PIECE_RE = re.compile(f"({WORD}+)|([{CJK}]+)")
BOUNDARY = "|"
_BETWEEN_RUNS = f" {BOUNDARY} "


def without_boundaries(tokens: str) -> str:
    """The tokens of `index_text` as the full-text indexes hold them: without the boundary, so
    that a position counts one unit of a proximity (a word, a Chinese character).  No term is
    found across a boundary all the same: a run ends on its last character alone, and no pair
    of characters spans two runs."""
    return tokens.replace(_BETWEEN_RUNS, " ")


def run_tokens(run: str) -> list[str]:
    """The tokens of a whole run of Chinese: one starting at each of its characters."""
    return [run[i:i + 2] for i in range(len(run))]


def index_text(folded_text: str) -> str:
    """The tokens of folded text as the full-text index holds them, separated by spaces."""
    tokens: list[str] = []
    after_han = False
    for word, han in PIECE_RE.findall(folded_text):
        if word:
            tokens.append(word)
            after_han = False
        else:
            if after_han:
                tokens.append(BOUNDARY)
            # The pairs, then the last character alone (`run_tokens`, spelled for speed).
            tokens += map(operator.add, han, han[1:])
            tokens.append(han[-1])
            after_han = True
    return " ".join(tokens)


# A second form of the tokens, for the terms whose words are separated by other signs than the
# index tokens keep ("solid state", "lithium-ion", "o'brien's", "solid-"): each word of the
# text as one token with what stands between it and the token before it (white space as one
# WORD_SPACE); one OTHER for each run of tokens that are not words, with what stands before it;
# and END with what follows the last token (none of them for a text without a word, in which
# no such term can be found).  Adjacent tokens of this form are adjacent words of the text, so
# a phrase of them finds a term of words and signs exactly.  The tokens are separated by single
# spaces, as those of the first form are.  The marks and the white space
# inside a token are other white space characters, which no folded text holds once its white
# space is collapsed (and no term, which folding turns them into spaces), and which the
# documents of the index carry as they are, without the escapes of control characters.
WORD_GAP = "\u2000"
OTHER = "\u2001"
END = "\u2002"
WORD_SPACE = "\xa0"
WORD_SEPARATOR = " "
_WHITE = re.compile(r"\s+")


def index_forms(folded_text: str) -> tuple[str, str]:
    """Both forms of folded text in the index from one cut of the text into its pieces:
    `index_text`, and the words with the signs around them (each word with the gap before it,
    one token for each run of Chinese between words, and the text after the last piece)."""
    # White space never stands inside a word or a run of Chinese, so collapsing it in the
    # whole text collapses it in each gap (the first form has no gaps).  The split gives the
    # gap before each piece, then the piece as a word or as a run of Chinese, and the text
    # after the last piece at the end.
    parts = PIECE_RE.split(_WHITE.sub(WORD_SPACE, folded_text))
    tokens: list[str] = []
    words: list[str] = []
    after_han = False
    after_word = True
    any_word = False
    for at in range(1, len(parts) - 1, 3):
        if (word := parts[at]) is not None:
            tokens.append(word)
            words.append(word + WORD_GAP + parts[at - 1])
            after_han = False
            after_word = any_word = True
            continue
        han = parts[at + 1]
        if after_han:
            tokens.append(BOUNDARY)
        tokens += map(operator.add, han, han[1:])
        tokens.append(han[-1])
        after_han = True
        if after_word:
            words.append(OTHER + parts[at - 1])
            after_word = False
    if not any_word:
        # No word at all: no phrase of words finds anything in the text, which then has none
        # of these tokens.
        return " ".join(tokens), ""
    words.append(END + parts[-1])
    return " ".join(tokens), WORD_SEPARATOR.join(words)


def passage_tokens(folded_text: str) -> list[str]:
    """The tokens of folded text that can tell records apart, in order and repeated as often as
    they occur: those of `index_text` without the boundaries and without the tokens of one
    character (a lone Chinese character, a letter or a digit), which nearly every text holds."""
    return [token for token in index_text(folded_text).split(" ")
            if len(token) > 1 and token != BOUNDARY]
