"""Make the demo collection patents.json: 300 FICTIONAL patent records.

Every record written by this script is invented.  No patent office issued any of them; the
applicants ("示例科技股份有限公司", "Example Energy Ltd." ...), the inventors ("陳測試",
"Alex Example" ...) and the agents ("吳範本" ...) are placeholder names, and the numbers
(ZZ900001 to ZZ900300, the publication numbers of the granted ones, the application and
priority numbers) use the code ZZ, which belongs to no country or office.  Titles, abstracts,
claims, descriptions and classifications are drawn from fixed lists with a fixed seed, so
running the script again gives the same file byte for byte:

    python zelq_host/data/make_patents.py          (writes patents.json beside this file)
    python zelq_host/data/make_patents.py --count 1000000 --out big.jsonl

With --count the records are written as JSON Lines, one record a line, the form in which a
collection of any size is imported; with --count 300 they are the records of patents.json.
"""
import argparse
import datetime
import json
import random
import sys
from pathlib import Path
from typing import Any

SEED = 5309
COUNT = 300
NOTICE = ("FICTIONAL DEMO DATA: every record in this file is invented by make_patents.py; "
          "no number, title, applicant, inventor or agent belongs to a real patent or person.")
# The fields beyond the first eight are drawn from a generator of their own, so that the first
# eight of every record are what they were before those fields existed.
MORE_SEED = 1031

# (Chinese subject, English subject, classification codes)
SUBJECTS = [
    ("電池模組", "battery module", ["H01M 10/42", "H01M 50/20"]),
    ("固態電池", "solid-state battery", ["H01M 10/0562"]),
    ("鋰離子電池", "lithium-ion battery", ["H01M 10/0525"]),
    ("充電裝置", "charging device", ["H02J 7/00"]),
    ("太陽能電池", "solar cell", ["H01L 31/04"]),
    ("馬達控制器", "motor controller", ["H02P 6/08"]),
    ("溫度感測器", "temperature sensor", ["G01K 7/00"]),
    ("顯示面板", "display panel", ["G09F 9/30"]),
    ("散熱結構", "heat dissipation structure", ["H05K 7/20"]),
    ("儲能系統", "energy storage system", ["H02J 3/32"]),
    ("電極材料", "electrode material", ["H01M 4/36"]),
    ("無線通訊模組", "wireless communication module", ["H04B 1/38"]),
    ("影像辨識裝置", "image recognition device", ["G06V 10/00"]),
]
QUALIFIERS = [("", ""), ("高效率", "high-efficiency "), ("可撓式", "flexible "),
              ("低功耗", "low-power "), ("模組化", "modular "), ("輕量化", "lightweight "),
              ("智慧型", "smart ")]
ENDINGS = [("", ""), ("及其製造方法", " and method of manufacturing the same"),
           ("之控制方法", " control method"), ("與其系統", " system"),
           ("的檢測裝置", " testing apparatus")]
PARTS = [("殼體", "a housing"), ("控制單元", "a control unit"), ("感測元件", "a sensing element"),
         ("散熱片", "a heat sink"), ("電極層", "an electrode layer"),
         ("導電層", "a conductive layer"), ("基板", "a substrate"), ("連接器", "a connector")]
MEANS = [("調整電流分配", "adjusts the current distribution"),
         ("偵測溫度變化", "detects temperature changes"),
         ("改良材料配方", "uses an improved material formulation"),
         ("最佳化結構配置", "optimises the structural layout")]
GAINS = [("提升效率", "improve efficiency"), ("延長使用壽命", "extend the service life"),
         ("降低製造成本", "lower the manufacturing cost"), ("提高安全性", "increase safety")]
APPLICANTS_ZH = ["示例科技股份有限公司", "範例能源股份有限公司", "虛構電子股份有限公司",
                 "假想材料有限公司", "樣本光電股份有限公司"]
APPLICANTS_EN = ["Example Energy Ltd.", "Sample Devices Inc.", "Placeholder Materials GmbH",
                 "Fictitious Motors Co.", "Demo Optics LLC"]
SURNAMES = ["陳", "林", "黃", "張", "李", "王", "吳", "劉", "蔡", "楊"]
GIVEN_NAMES = ["測試", "示範", "樣本", "範例", "甲乙", "丙丁"]
FIRST_NAMES = ["Alex", "Sam", "Jordan", "Taylor", "Casey", "Robin"]
LAST_NAMES = ["Example", "Sample", "Placeholder", "Testcase", "Demo"]
AGENTS_ZH = ["吳範本", "周示例", "鄭假名", "何樣稿"]
AGENTS_EN = ["Pat Placeholder", "Lee Sample"]
PRIORITY_COUNTRIES = ["US", "JP", "CN", "KR", "EP"]
# Batteries and storage are also tagged with the CPC's climate-change class.
CPC_EXTRA = {"H01M": ["Y02E 60/10"], "H02J 3": ["Y02E 70/30"]}

FIRST_FILING = datetime.date(2015, 1, 1)
LAST_FILING = datetime.date(2023, 6, 30)


def make_record(rng: random.Random, more: random.Random) -> dict[str, Any]:
    subject_zh, subject_en, codes = rng.choice(SUBJECTS)
    qualifier_zh, qualifier_en = rng.choice(QUALIFIERS)
    ending_zh, ending_en = rng.choice(ENDINGS)
    (part1_zh, part1_en), (part2_zh, part2_en) = rng.sample(PARTS, 2)
    means_zh, means_en = rng.choice(MEANS)
    gain_zh, gain_en = rng.choice(GAINS)
    filing = FIRST_FILING + datetime.timedelta(
        days=rng.randrange((LAST_FILING - FIRST_FILING).days))
    publication = filing + datetime.timedelta(days=rng.randint(300, 700))
    if rng.random() < 0.6:
        title = qualifier_zh + subject_zh + ending_zh
        abstract = (f"本發明提供一種{title}，包含{part1_zh}與{part2_zh}，"
                    f"藉由{means_zh}以{gain_zh}。")
        applicant = rng.choice(APPLICANTS_ZH)
        inventors = [rng.choice(SURNAMES) + rng.choice(GIVEN_NAMES)
                     for _ in range(rng.randint(1, 3))]
        claims = (f"1. 一種{title}，包含：{part1_zh}；以及{part2_zh}，"
                  f"其中藉由{means_zh}以{gain_zh}。\n"
                  f"2. 如請求項1所述之{title}，其中該{part1_zh}連接於該{part2_zh}。")
        description = (f"【技術領域】本發明係關於{subject_zh}，特別是關於一種{title}。\n"
                       f"【先前技術】習知的{subject_zh}難以{gain_zh}。\n"
                       f"【發明內容】{abstract}\n"
                       f"【實施方式】以下說明{part1_zh}及{part2_zh}的配置與作用。")
        agents = more.sample(AGENTS_ZH, more.randint(0, 2))
    else:
        title = (qualifier_en + subject_en + ending_en).capitalize()
        lower = title[0].lower() + title[1:]
        abstract = (f"A {lower} is disclosed. It comprises {part1_en} "
                    f"and {part2_en}, and {means_en} to {gain_en}.")
        applicant = rng.choice(APPLICANTS_EN)
        inventors = [f"{rng.choice(FIRST_NAMES)} {rng.choice(LAST_NAMES)}"
                     for _ in range(rng.randint(1, 3))]
        claims = (f"1. A {lower}, comprising: {part1_en}; and {part2_en}, wherein the {lower} "
                  f"{means_en} to {gain_en}.\n"
                  f"2. The {lower} of claim 1, wherein {part1_en} is connected to {part2_en}.")
        description = (f"TECHNICAL FIELD The invention relates to a {subject_en}, in particular "
                       f"to a {lower}.\nBACKGROUND Known devices of this kind hardly "
                       f"{gain_en}.\nSUMMARY {abstract}\nDETAILED DESCRIPTION The layout of "
                       f"{part1_en} and {part2_en} is described below.")
        agents = more.sample(AGENTS_EN, more.randint(0, 1))
    priorities = []
    for _ in range(more.choice((0, 0, 1, 1, 2))):
        claimed = filing - datetime.timedelta(days=more.randint(30, 360))
        priorities.append({"country": more.choice(PRIORITY_COUNTRIES),
                           "number": f"ZZP{claimed.year}{more.randrange(1, 100000):05d}",
                           "date": claimed.isoformat()})
    cpc = list(codes) + [extra for prefix, extras in CPC_EXTRA.items()
                         if codes[0].startswith(prefix) for extra in extras]
    kind = rng.choice("AB")
    # A granted patent's application was published before the grant.
    published = filing + datetime.timedelta(days=more.randint(120, 299))
    return {
        "title": title, "abstract": abstract, "applicant": applicant,
        "inventors": list(dict.fromkeys(inventors)), "ipc": list(codes),
        "filing_date": filing.isoformat(), "publication_date": publication.isoformat(),
        "pub_date": (published if kind == "B" else publication).isoformat(),
        "grant_date": publication.isoformat() if kind == "B" else "",
        "patent_type": "發明", "claims": claims, "description": description, "agent": agents,
        "cpc": cpc, "loc": [], "priorities": priorities, "kind": kind,
    }


def make_records(seed: int = SEED, count: int = COUNT) -> list[dict[str, Any]]:
    rng, more = random.Random(seed), random.Random(seed + MORE_SEED)
    records = sorted((make_record(rng, more) for _ in range(count)),
                     key=lambda record: (record["publication_date"], record["title"]))
    numbered = []
    # Numbers follow publication order, as an office would hand them out; the grants' earlier
    # publications are numbered by year, as Taiwan numbers them.
    applications = 0
    for serial, record in enumerate(records, start=900001):
        kind = record.pop("kind")
        number = f"ZZ{serial}{kind}"
        pub_number = number
        if kind == "B":
            applications += 1
            pub_number = f"ZZ{record['pub_date'][:4]}{applications:05d}A"
        filed = datetime.date.fromisoformat(record["filing_date"])
        first = {key: record.pop(key) for key in ("title", "abstract", "applicant", "inventors",
                                                   "ipc", "filing_date", "publication_date")}
        numbered.append({
            "number": number, **first, "pub_number": pub_number, "pub_date": record.pop("pub_date"),
            "grant_number": number if kind == "B" else "", "grant_date": record.pop("grant_date"),
            "application_number": f"ZZ{filed.year - 1911}1{serial - 900000:05d}", **record})
    return numbered


def make_collection(seed: int = SEED, count: int = COUNT) -> dict[str, Any]:
    return {"notice": NOTICE, "seed": seed, "records": make_records(seed, count)}


def render(collection: dict[str, Any]) -> str:
    return json.dumps(collection, ensure_ascii=False, indent=1) + "\n"


def write_lines(target: Path, seed: int, count: int) -> None:
    with open(target, "w", encoding="utf-8") as handle:
        for record in make_records(seed, count):
            handle.write(json.dumps(record, ensure_ascii=False) + "\n")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Write fictional patent records.")
    parser.add_argument("target", nargs="?", type=Path,
                        default=Path(__file__).with_name("patents.json"),
                        help="the demo collection file (default: patents.json beside this script)")
    parser.add_argument("--count", type=int, help="write this many records as JSON Lines")
    parser.add_argument("--out", type=Path, help="the JSON Lines file for --count")
    parser.add_argument("--seed", type=int, default=SEED)
    args = parser.parse_args(argv[1:])
    if args.count is not None:
        if args.out is None or args.count < 1:
            parser.error("--count needs a positive count and --out PATH")
        write_lines(args.out, args.seed, args.count)
    else:
        args.target.write_text(render(make_collection(args.seed)), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
