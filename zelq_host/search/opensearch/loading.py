"""Import of a collection file into an OpenSearch cluster.

The file is read and cleaned as the embedded import reads it (`reading`, `fields`), with the same
progress bar, the same skipped rows (a number seen before among them) and the same log, and each
record is bulk-loaded into a new index of the mapping below.  Only when every record is in does
the alias (`--index`, default zelq-patents) move onto the new index, in one request, and the
index it left is deleted; an import that fails or is interrupted deletes its own index where it
still can and leaves the alias where it was, so the previous collection stays searchable.  The
SHA-256 of the file is kept in the mapping's `_meta`: a file whose content the alias's index was
made from is not loaded again.

The text fields are scored with BM25 as `scoring` defines it, where Lucene's statistics differ
from the definition's in two ways that are mended here.  Lucene's number of records and average
length of a field count only the records that hold a token in it: a field without tokens is
indexed as one placeholder token, which no query ever asks for, so that every record counts.
The placeholders lengthen the field's tokens over all records, which Lucene divides by: once the
records are in, each field's k1 and b are set so that its length normalisation is exactly the
definition's, k1 (1 - b + b dl / avgdl) over the field's real tokens (see `similarity`).
"""
from __future__ import annotations

import codecs
import contextlib
import hashlib
import secrets
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from opensearchpy import OpenSearch
from opensearchpy import exceptions as failures
from opensearchpy.helpers import streaming_bulk
from tqdm import tqdm  # type: ignore[import-untyped]

from .. import system_errors
from ..fields import BadRow
from ..file_names import shown
from ..importer import Report, _digest, _write_log, index_folder
from ..reading import (
    WORKBOOK,
    CollectionError,
    Source,
    lines_of,
    open_source,
    record_of,
)
from ..records import Patent, record_rows
from ..scoring import K1, B
from ..sql import FTS_COLUMNS, MORE_COLUMNS
from ..text import without_boundaries
from .cluster import SCHEMA_VERSION, Access, ClusterError, connect, current_index, failure
from .dsl import ANALYZER

# The token columns of `records.record_rows`, after its row id.
STAGED_COLUMNS = FTS_COLUMNS + MORE_COLUMNS
BULK_RECORDS = 500
BULK_BYTES = 16 * 1024 * 1024
TEXT_FIELDS = ("title", "abstract", "applicant", "inventors", "claims", "description", "agent")
# One keyword per code or number form, as the codes columns and `records.number_tokens` hold them.
_TOKEN_LISTS = ("ipc", "cpc", "loc", "numbers")
_NUMBER_FIELDS = ("number_f", "number_base_f", "pub_number_f", "pub_number_base_f")

# The token of a text field that has none: neither a word, nor Chinese, nor the boundary, so
# that no term and no wildcard (which holds a letter or digit) ever matches it.
PLACEHOLDER = "#"

# The tokens of `text.index_text` are separated by single spaces and hold none: the analyser
# splits at the spaces and nowhere else, without the length limit of the whitespace tokenizer,
# and changes nothing, so a token of a term is found exactly as the embedded index finds it.
SETTINGS = {
    "analysis": {
        "tokenizer": {"zelq_spaces": {"type": "simple_pattern_split", "pattern": " "}},
        "analyzer": {ANALYZER: {"type": "custom", "tokenizer": "zelq_spaces"}},
    },
    # One shard: the term statistics of the score are those of the whole collection.
    "number_of_shards": 1,
    # Each text field's own BM25, its k1 and b set once the records are in.
    "similarity": {f"zelq_{field}": {"type": "BM25", "k1": K1, "b": B} for field in TEXT_FIELDS},
    # Nothing is searched before the alias moves: no refresh while the records go in.
    "refresh_interval": "-1",
}
_KEYWORD = {"type": "keyword"}
MAPPINGS = {
    "dynamic": "strict",
    # The tokens are indexed, not kept: the shown record is what a hit gives back.
    "_source": {"excludes": list(TEXT_FIELDS)},
    "properties": {
        "shown": {"type": "object", "enabled": False},
        "publication_date": _KEYWORD,
        "filing_date": _KEYWORD,
        "patent_type": _KEYWORD,
        "number": _KEYWORD,
        **dict.fromkeys(_NUMBER_FIELDS, _KEYWORD),
        **{field: {"type": "text", "analyzer": ANALYZER, "index_options": "positions",
                   "similarity": f"zelq_{field}"} for field in TEXT_FIELDS},
        **dict.fromkeys(_TOKEN_LISTS, _KEYWORD),
    },
}


def similarity(tokens: int, placeholders: int) -> dict[str, float]:
    """The k1 and b under which Lucene, whose average length of the field counts the
    placeholders, normalises a length as `scoring` does over the real tokens alone: with
    r = (tokens + placeholders) / tokens, k1' (1 - b') = k1 (1 - b) and k1' b' = k1 b r."""
    if tokens == 0:
        return {"k1": K1, "b": B}
    ratio = (tokens + placeholders) / tokens
    k1 = K1 * (1 - B + B * ratio)
    return {"k1": k1, "b": K1 * B * ratio / k1}


def bm25_scale(k1: float) -> float:
    """What the cluster's BM25 of a field with this k1 is multiplied by to be that of
    `scoring`: OpenSearch's BM25 multiplies by its own k1 + 1."""
    return (K1 + 1) / (k1 + 1)


def document(line: int, record: dict[str, Any]) -> dict[str, Any]:
    """What the index holds of one clean record: the shown fields, and the numbers, dates,
    type, tokens, codes and number forms by which it is found and ordered."""
    rows = record_rows(line, record)
    fields = len(Patent._fields)
    patent = Patent(*rows.patent[1:fields + 1])
    number_f, number_base_f, _, _, _, _, pub_number_f, pub_number_base_f = rows.patent[fields + 1:]
    columns = dict(zip(STAGED_COLUMNS, rows.tokens[1:], strict=True))
    return {"shown": patent._asdict(), "publication_date": patent.publication_date,
            "filing_date": patent.filing_date, "patent_type": patent.patent_type,
            "number": patent.number, "number_f": number_f, "number_base_f": number_base_f,
            "pub_number_f": pub_number_f, "pub_number_base_f": pub_number_base_f,
            **{field: without_boundaries(columns[field]) or PLACEHOLDER for field in TEXT_FIELDS},
            **{field: columns[field].split() for field in _TOKEN_LISTS}}


def log_path(access: Access, source: Path) -> Path:
    """The import log of the file on this cluster's alias, beside the embedded indexes."""
    key = hashlib.sha256(f"{access.shown_url}\n{access.index}\n{source.resolve()}"
                         .encode("utf-8", "surrogatepass")).hexdigest()
    return index_folder() / f"{key[:20]}.opensearch.log"


def ensure_index(source: Path, access: Access, encoding: str | None = None,
                 progress: bool = True, sheet: str | None = None) -> Report:
    """Load the file into the cluster unless the alias's index was made from the same content;
    `CollectionError` for a file that cannot be imported, `ClusterError` when the cluster
    does not answer."""
    source = Path(source)
    try:
        status = source.stat()
        if not source.is_file():
            raise CollectionError(f"「{shown(source)}」不是檔案")
        digest = _digest(source)
    except OSError as error:
        raise CollectionError(f"無法讀取檔案「{shown(source)}」：{system_errors.reason(error)}") from None
    report = Report(source, Path(access.index), log_path(access, source))
    client = connect(access)
    try:
        current = current_index(client, access.index)
        if current is not None and _unchanged(current[1], digest, status.st_size, encoding, sheet):
            report.reused = True
            report.imported = int(current[1]["records"])
            return report
        _build(client, access, source, status.st_size, digest, encoding, report, progress, sheet)
        return report
    except failures.OpenSearchException as error:
        raise failure(access, error) from None
    except OSError as error:
        raise CollectionError(f"無法匯入「{shown(source)}」：{system_errors.reason(error)}"
                              f"（匯入記錄：{report.log}）") from None
    finally:
        client.close()


def _unchanged(meta: dict[str, Any], digest: str, size: int, encoding: str | None,
               sheet: str | None) -> bool:
    if meta.get("schema") != SCHEMA_VERSION or meta.get("sha256") != digest:
        return False
    if encoding is not None and codecs.lookup(encoding).name != meta.get("encoding"):
        return False
    if sheet is not None and sheet != meta.get("sheet"):
        return False
    return bool(meta.get("size") == size)


def _build(client: OpenSearch, access: Access, path: Path, size: int, digest: str,
           encoding: str | None, report: Report, progress: bool, sheet: str | None) -> None:
    started = time.monotonic()
    # A name of its own per import, so that two imports never write into one index.
    name = f"{access.index}-{time.strftime('%Y%m%d%H%M%S')}-{secrets.token_hex(3)}".lower()
    try:
        client.indices.create(index=name, body={"settings": SETTINGS, "mappings": MAPPINGS})
    except failures.RequestError as error:
        # Sent again after the answer to the first try was lost: the name is this import's
        # own, so the index there is the one that try made.
        if error.error != "resource_already_exists_exception":
            raise
    # Of each text field, over all records: its tokens, and the records without any.
    tokens = dict.fromkeys(TEXT_FIELDS, 0)
    placeholders = dict.fromkeys(TEXT_FIELDS, 0)
    try:
        with open(path, "rb") as handle, \
                tqdm(total=size, unit="B", unit_scale=True, desc="匯入",
                     disable=None if progress else True, file=sys.stderr, mininterval=0.5) as bar:
            reading, kind = open_source(path, handle, encoding, sheet, bar, report.skipped,
                                        report.remarks)
            chosen = reading.encoding
            _load(client, name, _documents(reading, kind, report, tokens, placeholders), access)
            bar.set_postfix_str(f"{report.imported} 筆", refresh=True)
        if report.imported == 0:
            raise CollectionError(f"「{shown(path)}」沒有可匯入的專利資料"
                                  f"（略過 {len(report.skipped)} 筆）")
        client.indices.refresh(index=name)
        _check_count(client, name, report.imported, access)
        similarities = {field: similarity(tokens[field], placeholders[field])
                        for field in TEXT_FIELDS}
        client.indices.put_mapping(index=name, body={"_meta": {
            "schema": SCHEMA_VERSION, "source": shown(path.resolve()), "size": size,
            "sha256": digest, "encoding": chosen if chosen == WORKBOOK
            else codecs.lookup(chosen).name, "sheet": sheet or "", "records": report.imported,
            "skipped": len(report.skipped), "field_tokens": tokens,
            "bm25_scales": {field: bm25_scale(similarities[field]["k1"])
                            for field in TEXT_FIELDS}}})
        client.indices.put_settings(index=name, body={"index": {"refresh_interval": None}})
        # A similarity's parameters change only while its index is closed; an index whose
        # copies are still being made (a node that came back) is not closed until they are.
        # (Each wait is the cluster's own 30 s at most, inside the client's 60 s.)
        client.cluster.health(index=name, wait_for_no_initializing_shards=True,
                              wait_for_no_relocating_shards=True)
        client.indices.close(index=name)
        client.indices.put_settings(index=name, body={"index": {"similarity": {
            f"zelq_{field}": similarities[field] for field in TEXT_FIELDS}}})
        client.indices.open(index=name)
        client.cluster.health(index=name, wait_for_status="yellow")
        report.log.parent.mkdir(parents=True, exist_ok=True)
        _write_log(report, chosen, time.monotonic() - started)
        left = _move_alias(client, access.index, name)
    except BaseException:
        # The alias still names the previous index; this one is of no use to anyone.
        with contextlib.suppress(failures.OpenSearchException):
            client.indices.delete(index=name)
        raise
    # The alias names the new index: the import is done, whatever becomes of the old ones (an
    # index left behind is only space, which the cluster's operator can take back).
    for old in left:
        with contextlib.suppress(failures.OpenSearchException):
            client.indices.delete(index=old, ignore_unavailable=True)


def _documents(reading: Source, kind: str, report: Report, tokens: dict[str, int],
               placeholders: dict[str, int]) -> Iterator[tuple[int, dict[str, Any]]]:
    """Each usable record with its line; the skipped ones into the report, a number seen
    before among them, as the embedded import decides it: the first line keeps it.  Each
    text field's tokens and placeholders are counted into `tokens` and `placeholders`."""
    seen: dict[str, int] = {}
    for item in lines_of(reading, kind):
        try:
            cleaned = record_of(item)
        except BadRow as bad:
            report.skipped.append((item.line, str(bad)))
            continue
        body = document(item.line, cleaned.record)
        number = body["number_f"]
        if number in seen:
            report.skipped.append((item.line, f"公告號重複（第 {seen[number]} 行已有）"))
            continue
        seen[number] = item.line
        for field in TEXT_FIELDS:
            if body[field] == PLACEHOLDER:
                placeholders[field] += 1
            else:
                tokens[field] += body[field].count(" ") + 1
        report.imported += 1
        report.notes += ((item.line, note) for note in cleaned.notes)
        yield item.line, body


def _load(client: OpenSearch, name: str, documents: Iterator[tuple[int, dict[str, Any]]],
          access: Access) -> None:
    lines: list[int] = []

    def actions() -> Iterator[dict[str, Any]]:
        for line, body in documents:
            lines.append(line)
            # The record's line as the document's id: a bulk request that the client sends
            # again, after a node died before its answer came, writes the same documents over
            # instead of a second copy of each.
            yield {"_index": name, "_id": str(line), "_source": body}

    answers = streaming_bulk(client, actions(), chunk_size=BULK_RECORDS,
                             max_chunk_bytes=BULK_BYTES, raise_on_error=False, max_retries=3)
    for number, (done, answer) in enumerate(answers):
        if not done:
            error = answer.get("index", {}).get("error", {})
            kind = error.get("type", "未知的錯誤") if isinstance(error, dict) else str(error)
            raise ClusterError(f"OpenSearch 叢集 {access.shown_url} 拒絕了第 {lines[number]} 行"
                               f"的專利資料（{kind}），匯入中止，原有的索引不變")


def _check_count(client: OpenSearch, name: str, imported: int, access: Access) -> None:
    """The new index must hold every record before the alias moves onto it: a node lost
    during the import must not leave a collection with records missing."""
    answer = client.count(index=name)
    held = int(answer["count"])
    if held != imported or answer.get("_shards", {}).get("failed", 0):
        raise ClusterError(f"OpenSearch 叢集 {access.shown_url} 上的新索引只讀得到 {held:,} 筆，"
                           f"應有 {imported:,} 筆，匯入中止，原有的索引不變")


def _move_alias(client: OpenSearch, alias: str, name: str) -> list[str]:
    """Point the alias at the new index in one request; the indexes it left."""
    try:
        before = sorted(client.indices.get_alias(name=alias))
    except failures.NotFoundError:
        before = []
    if not before and client.indices.exists(index=alias):
        raise ClusterError(f"無法使用索引名稱「{alias}」：叢集上已有同名的索引（不是別名）")
    actions: list[dict[str, Any]] = [{"remove": {"index": old, "alias": alias}} for old in before]
    actions.append({"add": {"index": name, "alias": alias}})
    try:
        client.indices.update_aliases(body={"actions": actions})
    except failures.TransportError:
        # A request sent again after the answer to the first try was lost is refused, for the
        # alias is no longer on the indexes it names; where the alias points is what counts.
        try:
            now = sorted(client.indices.get_alias(name=alias))
        except failures.NotFoundError:
            now = []
        if now != [name]:
            raise
    return before
