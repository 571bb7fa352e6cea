"""The user-defined characters of Big5 (EUDC), read as Windows reads them.

Big5 leaves three areas of two-byte codes to characters a user draws himself (rare names, a
company's own marks).  Python's cp950 decodes none of them; Windows maps them in order onto the
private-use area, 157 characters per lead byte (trail bytes 40–7E, then A1–FE):

    lead FA–FE  →  U+E000–U+E310
    lead 8E–A0  →  U+E311–U+EEB7
    lead 81–8D  →  U+EEB8–U+F6B0

so that a name written with such a character reads as the same private-use character that a
Windows font with the user's drawings shows.  The error handler `big5-eudc` decodes them this
way and leaves every other undecodable byte an error; none of these codes is one that Python's
cp950 decodes itself, so the handler never changes a character that cp950 reads.
"""
from __future__ import annotations

import codecs

HANDLER = "big5-eudc"
# The encodings whose undecodable two-byte codes may be these characters.  Big5-HKSCS gives
# some of the same codes characters of its own, and is left as it is.
ENCODINGS = frozenset({"cp950", "big5"})
# Each area: its first lead byte, its last, and the code point of its first character.
AREAS = ((0xFA, 0xFE, 0xE000), (0x8E, 0xA0, 0xE311), (0x81, 0x8D, 0xEEB8))
PER_LEAD = 157
FIRST, LAST = 0xE000, 0xF6B0


def character(lead: int, trail: int) -> str | None:
    """The private-use character of the two bytes, or None when they are no EUDC code."""
    if 0x40 <= trail <= 0x7E:
        offset = trail - 0x40
    elif 0xA1 <= trail <= 0xFE:
        offset = trail - 0xA1 + 63
    else:
        return None
    for first, last, start in AREAS:
        if first <= lead <= last:
            return chr(start + (lead - first) * PER_LEAD + offset)
    return None


def _decode_eudc(error: UnicodeError) -> tuple[str, int]:
    if not isinstance(error, UnicodeDecodeError):
        raise error
    data, start = error.object, error.start
    found = character(data[start], data[start + 1]) if start + 1 < len(data) else None
    if found is None:
        raise error
    return found, start + 2


def is_eudc(text: str) -> bool:
    return any(FIRST <= ord(char) <= LAST for char in text)


def applies_to(encoding: str) -> bool:
    """Whether text in `encoding` may hold these characters."""
    try:
        return codecs.lookup(encoding).name in ENCODINGS
    except LookupError:
        return False


codecs.register_error(HANDLER, _decode_eudc)
