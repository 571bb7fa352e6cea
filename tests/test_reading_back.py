"""A search command read back in words, as the report shows it beside the command."""
import pytest

from zelq_host.search.reading_back import read_back
from zelq_host.search.syntax import parse

READINGS = [
    ("TI=電池 AND NOT PA=示例", "名稱含「電池」，且申請人不含「示例」"),
    ("電池", "名稱或摘要含「電池」"),
    ("電池 模組", "名稱或摘要含「電池」，且名稱或摘要含「模組」"),
    ("電池 OR Battery", "名稱或摘要含「電池」或「battery」"),
    ("TI=(電池 OR battery)", "名稱含「電池」或「battery」"),
    ("NOT 電池", "名稱與摘要都不含「電池」"),
    ("NOT NOT AB=電池", "摘要含「電池」"),
    ("IN=王小明 OR PA=範例", "發明人含「王小明」，或申請人含「範例」"),
    ("batter*", "名稱或摘要含以「batter」開頭的詞"),
    ('"Solid  State"', "名稱或摘要含「solid state」"),
    ("ＴＩ＝電池", "名稱含「電池」"),
    ("(電池 OR 電容) AND IPC=h01m", "名稱或摘要含「電池」或「電容」，且國際分類（IPC）以「H01M」開頭"),
    ("電池 AND (TI=固態 OR PA=範例)", "名稱或摘要含「電池」，且（名稱含「固態」，或申請人含「範例」）"),
    ("電池 OR 固態 電解質", "名稱或摘要含「電池」，或（名稱或摘要含「固態」，且名稱或摘要含「電解質」）"),
    ("NOT (電池 OR 電容)", "非（名稱或摘要含「電池」或「電容」）"),
    ("電池 NOT (TI=固態 AND PA=範例)", "名稱或摘要含「電池」，且非（名稱含「固態」，且申請人含「範例」）"),
    ("NOT IPC=H01M", "國際分類（IPC）不以「H01M」開頭"),
    ("PN=zz900123", "號碼是「ZZ900123」（不論種類代碼）"),
    ("NOT PN=ZZ900-123", "號碼不是「ZZ900123」（不論種類代碼）"),
    ("PN=ZZ9001*", "號碼以「ZZ9001」開頭"),
    ("PD=20200101:20231231", "公開／公告日在 2020-01-01 至 2023-12-31 之間"),
    ("PD=2021", "公開／公告日在 2021-01-01 至 2021-12-31 之間"),
    ("PD=2021-02-03", "公開／公告日是 2021-02-03"),
    ("PD>=2020-06", "公開／公告日在 2020-06-01 當日或之後"),
    ("PD<20190101", "公開／公告日在 2018-12-31 當日或之前"),
    ("PD=2020:", "公開／公告日在 2020-01-01 當日或之後"),
    ("NOT PD=2020:2021", "公開／公告日不在 2020-01-01 至 2021-12-31 之間"),
    ("NOT PD>=2020", "公開／公告日早於 2020-01-01"),
    ("NOT PD<=2020", "公開／公告日晚於 2020-12-31"),
    ("電池 NEAR/5 模組", "名稱或摘要中「電池」與「模組」相隔不超過 5 個字詞"),
    ("TI=電池 ADJ/3 模組", "名稱中「電池」後面 3 個字詞內有「模組」"),
    ("電池 ADJ Module", "名稱或摘要中「電池」後面緊接「module」"),
    ("NOT 電池 NEAR 模組 AND x", "非（名稱或摘要中「電池」與「模組」相隔不超過 10 個字詞），且名稱或摘要含「x」"),
    # The fields of the second table, the other codes, the type and a passage.
    ("TX=散熱 OR CL=鰭片", "名稱、摘要、申請專利範圍或說明書含「散熱」，或申請專利範圍含「鰭片」"),
    ("DE=散熱 AND NOT AG=何代理", "說明書含「散熱」，且代理人不含「何代理」"),
    ("CPC=y02e OR LOC=14-02", "CPC 分類以「Y02E」開頭，或國際工業設計分類（LOC）以「14-02」開頭"),
    ("TY=utility AND NOT TY=發明", "專利類型是新型，且專利類型不是發明"),
    ('SIM="一種ＵＳＢ充電器" PD=2021', "相似於「一種usb充電器」的專利，且公開／公告日在 2021-01-01 至 2021-12-31 之間"),
    ("NOT SIM=「" + "電池" * 20 + "」", "不相似於「" + "電池" * 15 + "…」的專利"),
]


@pytest.mark.parametrize("command, words", READINGS)
def test_a_command_reads_back_in_words(command, words):
    assert read_back(parse(command)) == words
