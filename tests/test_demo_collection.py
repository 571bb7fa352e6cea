"""The committed demo collection: reproducible from its generator and plainly fictional."""
import json
import re
import subprocess
import sys

from zelq_host.search.collection import DATA_FILE, Collection

GENERATOR = DATA_FILE.with_name("make_patents.py")


def test_generator_reproduces_the_committed_file(tmp_path):
    target = tmp_path / "patents.json"
    subprocess.run([sys.executable, str(GENERATOR), str(target)], check=True, timeout=60)
    assert target.read_bytes() == DATA_FILE.read_bytes()


def test_records_are_marked_fictional_and_mix_chinese_and_english():
    data = json.loads(DATA_FILE.read_text(encoding="utf-8"))
    assert "FICTIONAL" in data["notice"]
    assert "FICTIONAL" in GENERATOR.read_text(encoding="utf-8")
    records = data["records"]
    assert 250 <= len(records) <= 350
    numbers = [r["number"] for r in records]
    assert len(set(numbers)) == len(numbers)
    assert all(re.fullmatch(r"ZZ9\d{5}[AB]", number) for number in numbers)
    chinese = sum(bool(re.search(r"[\u4e00-\u9fff]", r["title"])) for r in records)
    assert 0.3 < chinese / len(records) < 0.8
    for r in records:
        assert r["filing_date"] < r["publication_date"]
        assert r["title"] and r["abstract"] and r["applicant"] and r["inventors"] and r["ipc"]


def test_the_readme_example_finds_batteries_of_other_applicants():
    hits = Collection.demo().search("TI=電池 AND NOT PA=示例")
    assert len(hits) > 5
    assert all("電池" in hit.title and "示例" not in hit.applicant for hit in hits)
