"""Dates as Taiwanese and Western data write them, each form against the stored date or the
reason it is refused."""
import pytest

from zelq_host.search.dates import DateError, parse_date

NOT_A_DATE = "不是日期"
SIX_DIGITS = "是六位數字，無法判斷是民國還是西元的年月日"


@pytest.mark.parametrize("text, stored", [
    # 民國 years of one to three digits.
    ("112/05/01", "2023-05-01"),
    ("112-5-1", "2023-05-01"),
    ("112.05.01", "2023-05-01"),
    ("1120501", "2023-05-01"),
    ("民國112年5月1日", "2023-05-01"),
    ("112年5月1日", "2023-05-01"),
    ("民國 112 年 05 月 01 日", "2023-05-01"),
    ("民國112/05/01", "2023-05-01"),
    ("99/12/31", "2010-12-31"),
    ("0991231", "2010-12-31"),
    ("1/1/1", "1912-01-01"),
    ("112/05/01 13:45", "2023-05-01"),
    # Western years.
    ("2023-05-01", "2023-05-01"),
    ("2023/5/1", "2023-05-01"),
    ("2023.05.01", "2023-05-01"),
    ("20230501", "2023-05-01"),
    ("2023年5月1日", "2023-05-01"),
    ("2023/05/01 00:00:00", "2023-05-01"),
    ("2023-05-01T08:30:00", "2023-05-01"),
    ("2023-05-01 08:30:00.000", "2023-05-01"),
    # Full width, and spaces around.
    ("１１２／０５／０１", "2023-05-01"),
    ("２０２３－０５－０１", "2023-05-01"),
    ("民國１１２年５月１日", "2023-05-01"),
    ("  2023/5/1  ", "2023-05-01"),
    # Leap days that exist.
    ("2024/02/29", "2024-02-29"),
    ("113/02/29", "2024-02-29"),
])
def test_a_date_form_is_stored_as_iso(text, stored):
    assert parse_date(text) == stored


@pytest.mark.parametrize("text, reason", [
    ("120501", SIX_DIGITS),
    ("１１２０５１", SIX_DIGITS),
    ("2023/02/30", NOT_A_DATE),
    ("2023/13/01", NOT_A_DATE),
    ("112/02/29", NOT_A_DATE),
    ("0/05/01", NOT_A_DATE),
    ("民國2023年5月1日", NOT_A_DATE),
    ("1121301", NOT_A_DATE),
    ("2023/05/01 25:00", NOT_A_DATE),
    ("2023/05", NOT_A_DATE),
    ("12345", NOT_A_DATE),
    ("202305011", NOT_A_DATE),
    ("May 1, 2023", NOT_A_DATE),
    ("unknown", NOT_A_DATE),
])
def test_what_is_no_date_is_refused_with_the_reason(text, reason):
    with pytest.raises(DateError) as caught:
        parse_date(text)
    assert str(caught.value) == reason
