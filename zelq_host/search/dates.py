"""Dates as patent data writes them, read into YYYY-MM-DD.

Taiwanese exports write the year of the Republic (民國, the Western year less 1911) as often as
the Western one, and the same file may mix them:

    民國112年5月1日   112年5月1日   112/05/01   112-5-1   112.05.01   1120501
    2023-05-01   2023/5/1   2023.05.01   20230501   2023年5月1日   2023/05/01 00:00:00

A year of one to three digits is a 民國 year, one of four digits a Western year; seven digits in
a row are YYYMMDD in 民國 years, eight are YYYYMMDD.  Six digits in a row could be either
(YYMMDD of either calendar, or YYYMMD…), so they are refused with that reason instead of read
one way by guess.  Full-width digits and signs are read like their plain forms, and a time of
day after the date is ignored.
"""
from __future__ import annotations

import datetime
import re
import unicodedata

ROC_OFFSET = 1911

_TIME = r"(?:[ T]+(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d+)?)?)?"
_SEPARATED = re.compile(r"(\d{1,4})\s*[-/.]\s*(\d{1,2})\s*[-/.]\s*(\d{1,2})" + _TIME)
_WRITTEN = re.compile(r"(\d{1,4})\s*年\s*(\d{1,2})\s*月\s*(\d{1,2})\s*日?" + _TIME)
_DIGITS = re.compile(r"(\d{6,8})" + _TIME)


class DateError(ValueError):
    """Text that is not a date; the text of the error is the reason, for the user."""


def parse_date(text: str) -> str:
    """The date the text writes, as YYYY-MM-DD; DateError with the reason otherwise."""
    plain = " ".join(unicodedata.normalize("NFKC", text).split())
    roc = plain.startswith("民國")
    plain = plain.removeprefix("民國").strip()
    if match := _SEPARATED.fullmatch(plain) or _WRITTEN.fullmatch(plain):
        year, month, day = match.groups()
        if len(year) < 4 or roc:
            return _roc(year, month, day)
        return _western(int(year), int(month), int(day))
    if match := _DIGITS.fullmatch(plain):
        digits = match.group(1)
        if len(digits) == 6:
            raise DateError("是六位數字，無法判斷是民國還是西元的年月日")
        if len(digits) == 7 or roc:
            return _roc(digits[:-4], digits[-4:-2], digits[-2:])
        return _western(int(digits[:4]), int(digits[4:6]), int(digits[6:]))
    raise DateError("不是日期")


def _roc(year: str, month: str, day: str) -> str:
    if len(year) > 3 or int(year) == 0:
        raise DateError("不是日期")
    return _western(int(year) + ROC_OFFSET, int(month), int(day))


def _western(year: int, month: int, day: int) -> str:
    try:
        return datetime.date(year, month, day).isoformat()
    except ValueError:
        raise DateError("不是日期") from None
