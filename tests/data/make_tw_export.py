"""Write tw_export.csv, an export of 32 invented patents in the shape a Taiwanese search system
gives them, and tw_export.jsonl, the records that importing it must give, one per line, as
`search --json` shows them:

    python tests/data/make_tw_export.py

The rows mix what such exports hold: granted inventions (TW I…B) with the number and date of
their earlier publication, published applications (TW 20…A) not granted yet, utility models
(TW M…U) and designs (TW D…S); 民國 dates in every form beside Western ones, full-width digits,
a date with a time, priority claims written both ways, claims over several lines, names
separated by either semicolon.  Two rows hold a date that is no date (an impossible day, six
digits), which costs that field only; one names its type in a column, where the others leave
it to the number.  Every title, applicant, inventor and agent is invented, and no row
describes any real patent.
"""
from __future__ import annotations

import csv
import datetime
import io
import json
from pathlib import Path

HERE = Path(__file__).parent
HEADER = ["公告號", "公告日", "公開號", "公開日", "申請號", "申請日", "專利名稱", "摘要",
          "申請專利範圍", "說明書", "專利權人", "發明人", "代理人", "IPC", "CPC", "LOC", "優先權",
          "專利類型"]
APPLICANTS = ["示例科技股份有限公司", "範例能源股份有限公司", "虛構電子股份有限公司",
              "假想材料有限公司"]
INVENTORS = [["陳測試", "林示範"], ["黃樣本"], ["張範例", "李甲乙", "王丙丁"], ["吳測試"]]
AGENTS = [["吳範本"], ["周示例", "鄭假名"], []]
SUBJECTS = [("電池模組", "H01M 10/42", "Y02E 60/10"), ("充電裝置", "H02J 7/00", "H02J 7/0042"),
            ("顯示面板", "G09F 9/30", "G09F 9/301"), ("散熱結構", "H05K 7/20", "H05K 7/20154")]
DESIGNS = [("電池殼體", "13-02"), ("充電器", "13-03"), ("顯示器", "14-04")]


def roc(day: datetime.date, form: int) -> str:
    """The date as one of the ways a 民國 date is written."""
    year = day.year - 1911
    return [f"{year}/{day:%m/%d}", f"{year}-{day.month}-{day.day}", f"{year}.{day:%m.%d}",
            f"{year:03d}{day:%m%d}", f"民國{year}年{day.month}月{day.day}日",
            f"{year}年{day.month}月{day.day}日"][form % 6]


def western(day: datetime.date, form: int) -> str:
    return [f"{day.year}/{day.month}/{day.day}", f"{day:%Y-%m-%d}", f"{day:%Y/%m/%d} 00:00:00",
            f"{day:%Y%m%d}"][form % 4]


def wide(text: str) -> str:
    """Digits and signs in their full-width forms."""
    return text.translate({code: code + 0xFEE0 for code in range(0x21, 0x7F)})


def row_and_record(place: int) -> tuple[dict[str, str], dict[str, object]]:
    kind = ["grant", "grant", "application", "application", "utility", "design"][place % 6]
    serial = 800001 + place
    filed = datetime.date(2020, 1, 6) + datetime.timedelta(days=37 * place)
    published = filed + datetime.timedelta(days=548)
    granted = filed + datetime.timedelta(days=700 if kind == "grant" else 200)
    applicant = APPLICANTS[place % 4]
    inventors = INVENTORS[place % 4]
    agents = AGENTS[place % 3]
    cell: dict[str, str] = dict.fromkeys(HEADER, "")
    record: dict[str, object] = {
        "pub_number": "", "pub_date": "", "grant_number": "", "grant_date": "",
        "cpc": [], "loc": [], "priorities": []}
    if kind == "design":
        subject, code = DESIGNS[place % 3]
        title = f"{subject}之{['外觀', '造型', '部分'][place % 3]}"
        cell["LOC"], record["loc"] = code, [code]
        abstract = f"本設計為一種{subject}的外觀。"
        claims, description = f"如圖所示之{subject}。", ""
        ipc: list[str] = []
    else:
        subject, ipc_code, cpc_code = SUBJECTS[place % 4]
        title = f"{['高效率', '可撓式', '模組化', '低功耗'][place % 4]}{subject}"
        abstract = f"本{'新型' if kind == 'utility' else '發明'}提供一種{title}，以提升效率。"
        claims = (f"1. 一種{title}，包含：\n  一殼體；以及\n  一控制單元。\n"
                  f"2. 如請求項1所述之{title}，其中該控制單元位於該殼體內。")
        description = (f"【技術領域】本案係關於{subject}。\n\n"
                       f"【先前技術】習知的{subject}效率不佳。") if place % 2 else ""
        ipc = [ipc_code]
        cell["CPC"], record["cpc"] = f"{ipc_code}; {cpc_code}", [ipc_code, cpc_code]
    cell["IPC"] = "; ".join(ipc)
    application_number = f"{filed.year - 1911}{[1, 1, 1, 1, 2, 3][place % 6]}{serial % 100000:05d}"
    cell.update({"申請號": application_number, "申請日": roc(filed, place),
                 "專利名稱": title, "摘要": abstract, "申請專利範圍": claims, "說明書": description,
                 "專利權人": applicant, "發明人": ("；" if place % 2 else "; ").join(inventors),
                 "代理人": ";".join(agents)})
    if kind in ("grant", "application"):
        pub_number = f"TW{published.year}{serial % 100000:05d}A"
        cell["公開號"], cell["公開日"] = pub_number, western(published, place)
        record["pub_number"], record["pub_date"] = pub_number, published.isoformat()
    if kind != "application":
        letter, code = {"grant": ("I", "B"), "utility": ("M", "U"), "design": ("D", "S")}[kind]
        grant_number = f"TW{letter}{serial}{code}"
        cell["公告號"], cell["公告日"] = grant_number, roc(granted, place + 3)
        record["grant_number"], record["grant_date"] = grant_number, granted.isoformat()
    if place % 3 == 0 and kind != "design":
        claimed = filed - datetime.timedelta(days=200)
        us = f"{17 + place % 2}/{123456 + place:,}"
        jp = f"2019-{place:06d}"
        cell["優先權"] = (f"US {us} {claimed:%Y-%m-%d}；日本 {jp} "
                        f"{claimed.year}/{claimed.month}/{claimed.day}")
        record["priorities"] = [{"country": "US", "number": us, "date": claimed.isoformat()},
                                {"country": "JP", "number": jp, "date": claimed.isoformat()}]
    record.update({
        "number": record["grant_number"] or record["pub_number"], "title": title,
        "abstract": abstract, "applicant": applicant, "inventors": inventors, "ipc": ipc,
        "filing_date": filed.isoformat(),
        "publication_date": record["grant_date"] or record["pub_date"],
        "application_number": application_number,
        "patent_type": {"utility": "新型", "design": "設計"}.get(kind, "發明"),
        "claims": "\n".join(" ".join(line.split()) for line in claims.splitlines()),
        "description": description.replace("\n\n", "\n"), "agent": agents})
    return cell, record


def export() -> tuple[list[dict[str, str]], list[dict[str, object]]]:
    rows, records = [], []
    for place in range(32):
        cell, record = row_and_record(place)
        rows.append(cell)
        records.append(record)
    # Full-width digits, and a type named in its column.
    rows[7]["申請日"] = wide(rows[7]["申請日"])
    rows[10]["專利類型"] = "新型專利"
    records[10]["patent_type"] = "新型"
    # Dates that are no dates: the records are kept without them.
    rows[13]["申請日"], records[13]["filing_date"] = "111/02/30", ""
    rows[20]["公開日"], records[20]["pub_date"] = "120501", ""
    records[20]["publication_date"] = records[20]["grant_date"] or ""
    return rows, records


KEYS = ["number", "title", "abstract", "applicant", "inventors", "ipc", "filing_date",
        "publication_date", "pub_number", "pub_date", "grant_number", "grant_date",
        "application_number", "patent_type", "claims", "description", "agent", "cpc", "loc",
        "priorities"]


def main() -> None:
    rows, records = export()
    out = io.StringIO(newline="")
    writer = csv.DictWriter(out, HEADER, lineterminator="\r\n")
    writer.writeheader()
    writer.writerows(rows)
    (HERE / "tw_export.csv").write_text(out.getvalue(), encoding="utf-8", newline="")
    with open(HERE / "tw_export.jsonl", "w", encoding="utf-8") as handle:
        for record in records:
            handle.write(json.dumps({key: record[key] for key in KEYS}, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
