"""The collection on an OpenSearch cluster: how the tool reaches it, what it says when it cannot,
and the search of a command there, with the hits, total and order of the embedded engine.

The address is plain HTTP only when the URL says http://; otherwise HTTPS with the certificate
verified (against the system's authorities, or the file of `--ca-certs`).  The user name comes
from the command line and the password from the environment (ZELQ_CLUSTER_PASSWORD) or a prompt;
neither is part of the URL the tool shows, and the client's own request log is silenced, so no
message carries them.
"""
from __future__ import annotations

import contextlib
import getpass
import logging
import math
import os
import re
import sys
import urllib.parse
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

from opensearchpy import OpenSearch
from opensearchpy import exceptions as failures

from .. import similar
from ..records import Found, Patent
from ..scoring import TEXT_FIELDS, Scorer, Statistics
from ..syntax import And, Near, Node, Not, Or, TextTerm, parse
from .dsl import SORT, Compiled, Query, compile_tree

DEFAULT_INDEX = "zelq-patents"
# Written into every index's `_meta` by the import; an index of another layout is imported again,
# and not searched: its fields and statistics are not those the search needs.
SCHEMA_VERSION = 4
PASSWORD_VARIABLE = "ZELQ_CLUSTER_PASSWORD"
# Hits read per request; search_after pages on, so no window of the cluster limits a list.
PAGE = 1000
# Candidates read per request of the one pass over those of a checked command, and how long
# the cluster keeps that pass's view of the index between two requests.
SCAN_PAGE = 5000
SCAN_KEEP = "2m"
# How far below the score at the cut the hits are read and scored again: far more than the
# cluster's single-precision rounding of a sum of positive parts can move a score.
ROUNDING = 1e-4
# The names the cluster takes for an index or alias, without patterns or lists of names.
_INDEX_NAME = re.compile(r"[a-z0-9][a-z0-9._-]{0,199}")
# Tokens counted in one request, four buckets each: far inside the cluster's bucket limit.
_COUNTED = 256
# The client logs each failed request with its address; the user sees one line of ours instead.
logging.getLogger("opensearch").addHandler(logging.NullHandler())
logging.getLogger("opensearch").propagate = False


class ClusterError(Exception):
    """The cluster could not answer: one line for the user, naming the address and the reason."""


@dataclass(frozen=True)
class Access:
    """Where the collection is and who asks: the cluster's URL (or the URLs of several of its
    nodes, separated by commas), the alias (or index) of the collection, the user (None: no
    login) and a file of certificate authorities.  `secret` is the user's password once it has
    been asked for; it is left out of the record's text and comparisons."""
    url: str
    index: str = DEFAULT_INDEX
    user: str | None = None
    ca_certs: str | None = None
    secret: str | None = field(default=None, repr=False, compare=False)

    @property
    def urls(self) -> list[str]:
        """The node URLs as given, in their order."""
        return [url.strip() for url in self.url.split(",") if url.strip()] or [""]

    @property
    def shown_urls(self) -> list[str]:
        return [_shown(url) for url in self.urls]

    @property
    def shown_url(self) -> str:
        """The URL (or URLs) without any user name or password written into it."""
        return ",".join(self.shown_urls)

    def with_password(self) -> Access:
        """The same access with the user's password asked for now (see `password`)."""
        return replace(self, secret=password(self))


def _shown(url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = host if port is None else f"{host}:{port}"
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def password(access: Access) -> str | None:
    """The password of the access's user: from the environment, else asked for at the
    terminal; None without a user."""
    if access.user is None:
        return None
    if access.secret is not None:
        return access.secret
    if (given := os.environ.get(PASSWORD_VARIABLE)) is not None:
        return given
    if not sys.stdin.isatty():
        raise ClusterError(f"無法登入 OpenSearch 叢集 {access.shown_url}：未提供密碼"
                           f"（請設定環境變數 {PASSWORD_VARIABLE}）")
    return getpass.getpass(f"{access.user} 在 {access.shown_url} 的密碼：")


def connect(access: Access) -> OpenSearch:
    """A client of the cluster, retrying a request on another node when one fails."""
    schemes = set()
    for url, shown_url in zip(access.urls, access.shown_urls, strict=True):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ClusterError(f"OpenSearch 叢集的網址無效：{shown_url}"
                               f"（應為 https://主機:埠 或 http://主機:埠）")
        schemes.add(parts.scheme)
    if len(schemes) > 1:
        raise ClusterError(f"OpenSearch 叢集的網址無效：{access.shown_url}"
                           f"（各節點的網址須同為 https:// 或同為 http://）")
    if not _INDEX_NAME.fullmatch(access.index):
        raise ClusterError(f"索引名稱無效：「{access.index}」（只能用小寫英文字母、數字與 . _ -，"
                           f"且不能以 . _ - 開頭）")
    if access.ca_certs is not None and not os.path.isfile(access.ca_certs):
        raise ClusterError(f"無法連線到 OpenSearch 叢集 {access.shown_url}："
                           f"找不到憑證機構檔「{access.ca_certs}」")
    secret = password(access)
    try:
        # Every node given is a host of the client's own: a request that cannot reach one
        # (refused, reset, timed out, or answered 502/503/504 by a balancer) goes to the next,
        # and the failed node is left out for a while.  The nodes' own published addresses are
        # not asked for (no sniffing): behind a balancer, in containers or with a certificate
        # for the given names, they are often not addresses this machine can use.
        return OpenSearch(
            hosts=access.shown_urls,
            http_auth=None if access.user is None else (access.user, secret),
            use_ssl="https" in schemes, verify_certs=True, ca_certs=access.ca_certs,
            ssl_show_warn=True, timeout=60, max_retries=max(3, len(access.urls)),
            retry_on_timeout=True)
    except failures.ImproperlyConfigured as error:
        raise ClusterError(f"無法連線到 OpenSearch 叢集 {access.shown_url}：{error}") from None


def failure(access: Access, error: Exception) -> ClusterError:
    """The line that tells the user why the cluster did not answer."""
    url = access.shown_url
    if isinstance(error, failures.SSLError):
        return ClusterError(f"無法連線到 OpenSearch 叢集 {url}：TLS 連線失敗（伺服器的憑證"
                            f"無法驗證，或它不使用 HTTPS；私有的憑證機構可用 --ca-certs 指定）")
    if isinstance(error, failures.ConnectionTimeout):
        return ClusterError(f"無法連線到 OpenSearch 叢集 {url}：等候回應逾時")
    if isinstance(error, failures.ConnectionError):
        cause = error.info if isinstance(error.info, BaseException) else None
        refused = "refused" in str(cause).lower()
        reason = "連線被拒絕（叢集未啟動或埠號錯誤）" if refused else "無法建立連線"
        return ClusterError(f"無法連線到 OpenSearch 叢集 {url}：{reason}")
    if isinstance(error, failures.AuthenticationException):
        return ClusterError(f"OpenSearch 叢集 {url} 拒絕登入：使用者名稱或密碼錯誤")
    if isinstance(error, failures.AuthorizationException):
        return ClusterError(f"OpenSearch 叢集 {url} 拒絕存取索引「{access.index}」：權限不足")
    if isinstance(error, failures.NotFoundError) and _error_type(error) in (
            "index_not_found_exception", "aliases_not_found_exception", ""):
        return ClusterError(f"OpenSearch 叢集 {url} 上沒有索引「{access.index}」"
                            f"（請先以 import --engine opensearch 匯入）")
    if isinstance(error, failures.TransportError) and _error_type(error) in (
            "too_many_nested_clauses", "too_many_clauses"):
        return ClusterError(f"OpenSearch 叢集 {url} 無法執行這個檢索指令：檢索詞太多，超過叢集的"
                            f"子句上限（indices.query.bool.max_clause_count）")
    if isinstance(error, failures.TransportError):
        return ClusterError(f"OpenSearch 叢集 {url} 回答錯誤：{error.status_code} "
                            f"{_error_type(error) or '未知的錯誤'}")
    return ClusterError(f"OpenSearch 叢集 {url} 回答錯誤：{type(error).__name__}")


def _error_type(error: failures.TransportError) -> str:
    """The type of error that the cluster's answer names ("" for none)."""
    info = error.info
    if isinstance(info, dict):
        cause = info.get("error")
        if isinstance(cause, dict):
            # The first root cause says why (too_many_nested_clauses), where the type of the
            # error itself may only say where (search_phase_execution_exception).
            roots = cause.get("root_cause")
            if isinstance(roots, list) and roots and isinstance(roots[0], dict):
                cause = roots[0]
            return str(cause.get("type", ""))
        if isinstance(cause, str):
            return cause
    return ""


def current_index(client: OpenSearch, name: str) -> tuple[str, dict[str, Any]] | None:
    """The index that the alias (or index) `name` stands for and the `_meta` of its mapping;
    None when there is none."""
    try:
        found = client.indices.get(index=name)
    except failures.NotFoundError:
        return None
    concrete = sorted(found)[-1]
    meta = found[concrete].get("mappings", {}).get("_meta", {})
    return concrete, meta


class ClusterCollection:
    """The records of the collection on the cluster, searched as `Collection` searches them."""

    def __init__(self, access: Access):
        self.access = access
        self._client = connect(access)

    def close(self) -> None:
        self._client.close()

    def find(self, command: str, limit: int | None) -> Found:
        """The first `limit` hits (all of them for None), closest first, and their total;
        `syntax.QueryError` if the command does not parse, `ClusterError` if the cluster does
        not answer."""
        return self.find_tree(parse(command), limit)

    def search(self, command: str) -> list[Patent]:
        return self.find(command, None).hits

    def find_tree(self, tree: Node, limit: int | None) -> Found:
        try:
            current = current_index(self._client, self.access.index)
            if current is None:
                raise failures.NotFoundError(404, "index_not_found_exception", {})
            if current[1].get("schema") != SCHEMA_VERSION:
                raise ClusterError(f"OpenSearch 叢集 {self.access.shown_url} 上的索引"
                                   f"「{self.access.index}」是舊版格式，請以 import --engine "
                                   f"opensearch 重新匯入")
            index = current[0]
            if similar.holds_similar(tree):
                # Each SIM= as the OR of its chosen terms, scored as every other term.
                records = int(current[1]["records"])
                tree = similar.resolve(
                    tree, lambda tokens: frequencies(self._client, index, tokens), records)
            compiled = compile_tree(tree, current[1].get("bm25_scales"))
            return _find(self._client, current, compiled, limit)
        except failures.OpenSearchException as error:
            raise failure(self.access, error) from None

    def frequencies(self, tokens: Sequence[str]) -> list[int]:
        """For each index token, the most records that hold it in one of the four text fields
        of TX= (see `similar`)."""
        try:
            return frequencies(self._client, self.access.index, tokens)
        except failures.OpenSearchException as error:
            raise failure(self.access, error) from None

    def __len__(self) -> int:
        try:
            answer = self._client.count(index=self.access.index)
        except failures.OpenSearchException as error:
            raise failure(self.access, error) from None
        return int(answer["count"])

    def source(self) -> str:
        """The path of the file that the alias's index was imported from (the alias itself
        for an index made otherwise); `ClusterError` when there is no such index."""
        try:
            current = current_index(self._client, self.access.index)
        except failures.OpenSearchException as error:
            raise failure(self.access, error) from None
        if current is None:
            raise failure(self.access, failures.NotFoundError(404, "index_not_found_exception", {}))
        return str(current[1].get("source") or self.access.index)

    def date_range(self) -> tuple[str, str]:
        """The first and the last publication date of the records ("" for none)."""
        def end(order: str, query: Query) -> str:
            answer = self._client.search(index=self.access.index, body={
                "query": query, "sort": [{"publication_date": order}], "size": 1,
                "_source": False, "track_total_hits": False})
            hits = answer["hits"]["hits"]
            return str(hits[0]["sort"][0]) if hits else ""
        try:
            return (end("asc", {"range": {"publication_date": {"gt": ""}}}),
                    end("desc", {"match_all": {}}))
        except failures.OpenSearchException as error:
            raise failure(self.access, error) from None


def frequencies(client: OpenSearch, index: str, tokens: Sequence[str]) -> list[int]:
    """The counts of `similar.Frequencies` from the index: per token and text field the records
    that hold it, as the buckets of one filters aggregation per batch of tokens."""
    fields = TEXT_FIELDS["TX"]
    counts: list[int] = []
    for start in range(0, len(tokens), _COUNTED):
        batch = tokens[start:start + _COUNTED]
        filters = {f"{at}:{field}": {"term": {field: {"value": token}}}
                   for at, token in enumerate(batch) for field in fields}
        answer = client.search(index=index, body={
            "size": 0, "track_total_hits": False,
            "aggs": {"held": {"filters": {"filters": filters}}}})
        buckets = answer["aggregations"]["held"]["buckets"]
        counts += [max(int(buckets[f"{at}:{field}"]["doc_count"]) for field in fields)
                   for at in range(len(batch))]
    return counts


def _find(client: OpenSearch, current: tuple[str, dict[str, Any]], compiled: Compiled,
          limit: int | None) -> Found:
    # All pages from one index, the one the alias named when the search began.
    index, meta = current
    body = compiled.body()
    if not compiled.checked and all(scorer.constant for scorer in compiled.scorers):
        # Nothing scores, or only constants, whose sums of whole weights the cluster makes
        # exactly: its order of scores, dates and numbers is the order.
        hits: list[Patent] = []
        total = None
        for page_total, page in _pages(client, index, body, limit):
            total = page_total if total is None else total
            hits += (_patent(hit) for hit in page)
        return Found(total or 0, hits[:limit] if limit is not None else hits)
    statistics = _statistics(client, index, meta, compiled.scorers)
    if not compiled.checked:
        total, read = _read_past_the_cut(client, index, body, limit)
        return Found(total, _by_score(client, index, read, compiled, statistics, limit))
    # A superset: every candidate is read and checked, so the count is that of the hits.  The
    # candidates come in one pass in the index's own order, each with only the fields that its
    # check and score read, and the listed hits are then read whole (a list of all hits is
    # read whole at once).
    fields = Patent._fields if limit is None else _checked_fields(compiled)
    passed: list[tuple[set[str], Patent]] = []
    ids: dict[Patent, str] = {}
    for hit in _candidates(client, index, body, fields):
        matched = set(hit.get("matched_queries", ()))
        if compiled.check(matched, patent := _part(hit)):
            passed.append((matched, patent))
            ids[patent] = hit["_id"]
    closest = _closest(passed, compiled, statistics, limit)
    if limit is None:
        return Found(len(passed), closest)
    return Found(len(passed), _whole(client, index, [ids[patent] for patent in closest]))


def _checked_fields(compiled: Compiled) -> tuple[str, ...]:
    """The fields of a record that the check and the score of a command read, with those that
    order the hits."""
    texts = {field for leaf in _text_leaves(compiled.tree) for field in TEXT_FIELDS[leaf.field]}
    texts.update(scorer.field for scorer in compiled.scorers)
    return ("number", "publication_date", *sorted(texts))


def _text_leaves(node: Node) -> Iterator[TextTerm | Near]:
    """The terms and proximity pairs of a tree: the leaves whose check reads a text."""
    if isinstance(node, TextTerm | Near):
        yield node
    elif isinstance(node, Not):
        yield from _text_leaves(node.operand)
    elif isinstance(node, And | Or):
        for operand in node.operands:
            yield from _text_leaves(operand)


def _candidates(client: OpenSearch, index: str, body: Query,
                fields: tuple[str, ...]) -> Iterator[dict[str, Any]]:
    """Every record of the query, with these fields of its shown record, in the index's order:
    one scroll over a view of the index that stays as it was when the search began."""
    answer = client.search(index=index, body={
        "query": body, "sort": ["_doc"], "size": SCAN_PAGE,
        "_source": [f"shown.{field}" for field in fields]},
        scroll=SCAN_KEEP, allow_partial_search_results=False)
    scroll_id = answer.get("_scroll_id")
    try:
        while page := answer["hits"]["hits"]:
            yield from page
            if len(page) < SCAN_PAGE:
                return
            answer = client.scroll(body={"scroll_id": scroll_id, "scroll": SCAN_KEEP})
            scroll_id = answer.get("_scroll_id", scroll_id)
    finally:
        if scroll_id is not None:
            with contextlib.suppress(failures.OpenSearchException):
                client.clear_scroll(body={"scroll_id": [scroll_id]})


def _part(hit: dict[str, Any]) -> Patent:
    """The record with the fields that the hit brought ("" for the others)."""
    shown = hit["_source"]["shown"]
    return Patent(**{field: shown.get(field, "") for field in Patent._fields})


def _whole(client: OpenSearch, index: str, ids: list[str]) -> list[Patent]:
    """The records of these ids, whole, in this order."""
    records: list[Patent] = []
    for start in range(0, len(ids), PAGE):
        answer = client.mget(index=index, body={"ids": ids[start:start + PAGE]},
                             _source=["shown"])
        records += (_patent(found) for found in answer["docs"])
    return records


@dataclass
class _Read:
    """A hit read in the cluster's order: its id, score and matched probes, and its record
    where the page brought it."""
    id: str
    score: float
    matched: set[str]
    patent: Patent | None


def _read_past_the_cut(client: OpenSearch, index: str, body: Query,
                       limit: int | None) -> tuple[int, list[_Read]]:
    """The total and the first hits in the cluster's order, up to `limit` and then on while
    their score may still be that of the hit at the cut (all of them for None)."""
    total = 0
    read: list[_Read] = []
    # The score at the cut, once the list is full (at once for an empty list).
    cut: float | None = math.inf if limit == 0 else None
    # A first page of a few more than the list, with the records, since some past the cut are
    # read too; then pages of `PAGE` without them, for the hits that may tie with the cut.
    size = PAGE if limit is None else min(PAGE, 2 * limit + 10)
    for page_total, page in _pages(client, index, body, None, PAGE, size,
                                   later_source=limit is None):
        total = page_total
        for hit in page:
            # The score is the first sort value (hits sorted by a list show no `_score`).
            score = float(hit["sort"][0])
            if cut is not None and (score <= 0.0 or score < cut * (1 - ROUNDING)):
                # Past the cut by more than rounding; a score of 0 is exact and the rest
                # are in the order of dates and numbers already.
                return total, read
            read.append(_Read(hit["_id"], score, set(hit.get("matched_queries", ())),
                              _patent(hit) if "_source" in hit else None))
            if limit is not None and len(read) == limit:
                cut = score
    return total, read


def _by_score(client: OpenSearch, index: str, read: list[_Read], compiled: Compiled,
              statistics: Statistics, limit: int | None) -> list[Patent]:
    """The hits read past the cut, closest first.  Each stretch of hits whose scores lie
    within the cluster's rounding of each other and differ is scored again exactly; a stretch
    of one score is a tie, in the cluster's order of dates and numbers already."""
    wanted = len(read) if limit is None else min(limit, len(read))
    runs: list[slice] = []
    start = 0
    for at in range(1, len(read) + 1):
        if at == len(read) or read[at - 1].score - read[at].score > \
                2 * ROUNDING * read[at - 1].score:
            runs.append(slice(start, at))
            start = at
            if at >= wanted:
                break
    mixed = [run for run in runs if read[run.start].score != read[run.stop - 1].score]
    _fill(client, index, [hit for run in mixed for hit in read[run]])
    ordered: list[_Read] = []
    for run in runs:
        if run in mixed:
            by_id = {hit.patent: hit for hit in read[run]}
            ordered += [by_id[patent] for patent in _closest(
                [(hit.matched, hit.patent) for hit in read[run] if hit.patent is not None],
                compiled, statistics, None)]
        else:
            ordered += read[run]
    listed = ordered[:wanted]
    _fill(client, index, listed)
    return [hit.patent for hit in listed if hit.patent is not None]


def _fill(client: OpenSearch, index: str, hits: list[_Read]) -> None:
    """Read the records of the hits that came without them."""
    missing = [hit for hit in hits if hit.patent is None]
    for hit, patent in zip(missing, _whole(client, index, [hit.id for hit in missing]),
                           strict=True):
        hit.patent = patent


def _closest(hits: list[tuple[set[str], Patent]], compiled: Compiled, statistics: Statistics,
             limit: int | None) -> list[Patent]:
    """The hits (with their matched probes) closest first by their exact score, then newest,
    then by number."""
    # Where nothing scores, every hit scores 0: the newest first, then by number, as the
    # cluster compares the keywords (code point by code point).
    scored = sorted(((compiled.score(matched, patent, statistics) if compiled.scorers else 0.0,
                      patent) for matched, patent in hits), key=lambda pair: pair[1].number)
    scored.sort(key=lambda pair: pair[1].publication_date, reverse=True)
    scored.sort(key=lambda pair: pair[0], reverse=True)
    ordered = [patent for _, patent in scored]
    return ordered if limit is None else ordered[:limit]


def _statistics(client: OpenSearch, index: str, meta: dict[str, Any],
                scorers: tuple[Scorer, ...]) -> Statistics:
    """The index's number of records and tokens per field (from the import), and the records
    holding each token that a term's BM25 needs, in one request."""
    wanted = sorted({(scorer.field, token) for scorer in scorers if not scorer.constant
                     for token in scorer.tokens})
    df: dict[tuple[str, str], int] = {}
    if wanted:
        filters = {str(number): {"term": {field: {"value": token}}}
                   for number, (field, token) in enumerate(wanted)}
        answer = client.search(index=index, body={
            "size": 0, "track_total_hits": False,
            "aggs": {"df": {"filters": {"filters": filters}}}},
            allow_partial_search_results=False)
        buckets = answer["aggregations"]["df"]["buckets"]
        df = {key: int(buckets[str(number)]["doc_count"]) for number, key in enumerate(wanted)}
    return Statistics(int(meta.get("records", 0)), meta.get("field_tokens", {}), df)


def _pages(client: OpenSearch, index: str, body: Query, limit: int | None,
           page_size: int = PAGE, first_page: int | None = None, later_source: bool = True,
           ) -> Iterator[tuple[int, list[dict[str, Any]]]]:
    """The hits in the cluster's order, a page of `page_size` at a time (the first of
    `first_page` where given), each with the exact total of the query; up to `limit` hits
    (None: all of them).  The hits come with their records, after the first page only with
    `later_source`."""
    after: list[Any] | None = None
    read = 0
    # At least one request, for the total of an empty list too.
    while True:
        wanted = first_page if first_page is not None and after is None else page_size
        size = wanted if limit is None else min(wanted, limit - read)
        # The total is counted once, with the first page.
        request: dict[str, Any] = {"query": body, "sort": SORT, "size": size,
                                   "track_total_hits": after is None,
                                   "_source": ["shown"] if later_source or after is None
                                   else False}
        if after is not None:
            request["search_after"] = after
        # A shard whose every copy failed to answer (a node lost with it) makes the search an
        # error, which the client takes to another node, instead of a page with hits missing.
        answer = client.search(index=index, body=request, allow_partial_search_results=False)
        page = answer["hits"]["hits"]
        if after is None:
            total = int(answer["hits"]["total"]["value"])
        yield total, page
        read += len(page)
        if len(page) < size or (limit is not None and read >= limit):
            return
        after = page[-1]["sort"]


def _patent(hit: dict[str, Any]) -> Patent:
    return Patent(**hit["_source"]["shown"])
