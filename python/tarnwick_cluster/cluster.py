"""The client side of a sharded collection: routing, the two search rounds,
the merge of ranked lists, and the root's record of the shard count.

Invariants:
- a document lives on shard ``shard_of(id, K)``, a fixed hash of its id's
  UTF-8 bytes, the same in every process and release;
- ``ROOT/cluster.json`` records K once; opening with another K is refused,
  because every id would route elsewhere;
- a BM25 or boolean search pins one view per shard (round one), and scores
  each shard on that same view with the sum of the views' statistics
  (round two), so its scores equal those of one store holding the union of
  the views.

A Cluster object may be used from several threads: it keeps no mutable state
after construction except `_closed`.
"""

import hashlib
import json
import os
from typing import Any, Dict, List, Literal, Optional, Sequence, Tuple

# A search row: (id, score, title, metadata_json, content, highlight).
Row = Tuple[Any, ...]
# One shard's answer to a fanned-out call: (shard, result, error).
Outcome = Tuple[int, Any, Optional[BaseException]]

import ray
import ray.exceptions

from tarnwick_cluster.shard import Shard, ShardRestarted

ROOT_FILE = "cluster.json"
ROOT_FORMAT = 1
U64_MAX = 2**64 - 1
SEARCH_BUDGET_ERROR = "search result exceeds max_result_bytes"
RETRIEVE_BUDGET_ERROR = "retrieve result exceeds max_result_bytes"


class ShardUnavailableError(RuntimeError):
    """A shard's actor died or restarted while a call was in flight. Ray
    restarts it and its store's recovery keeps every acknowledged write;
    the call itself may or may not have taken effect and can be retried."""

    def __init__(self, shard: int, detail: str) -> None:
        super().__init__(f"shard {shard} is unavailable: {detail}")
        self.shard = shard


class BatchWriteError(RuntimeError):
    """add_batch failed on some shards. `committed` lists the ids whose
    shard acknowledged its part (durable); `failed` maps the other ids to the
    exception of their shard."""

    def __init__(self, committed: List[str], failed: Dict[str, BaseException]) -> None:
        causes = sorted({f"{type(e).__name__}: {e}" for e in failed.values()})
        super().__init__(f"add_batch: {len(committed)} documents committed, {len(failed)} not "
                         f"({'; '.join(causes)})")
        self.committed = committed
        self.failed = failed


def shard_of(doc_id: str, shards: int) -> int:
    """The shard of `doc_id`: the first 8 bytes of BLAKE2b over its UTF-8
    text, little-endian, modulo the shard count."""
    digest = hashlib.blake2b(doc_id.encode("utf-8", "surrogatepass"), digest_size=8).digest()
    return int.from_bytes(digest, "little") % shards


def json_weight(text: str) -> int:
    """The result budget's weight of a JSON text: four per byte, or the
    structure's count (288 per comma, 128 per opening bracket or brace, 256
    per colon, outside string literals) when that is larger."""
    data = text.encode("utf-8", "surrogatepass")
    commas = opens = colons = 0
    in_str = esc = False
    for b in data:
        if in_str:
            if esc:
                esc = False
            elif b == 0x5C:
                esc = True
            elif b == 0x22:
                in_str = False
        elif b == 0x22:
            in_str = True
        elif b == 0x2C:
            commas += 1
        elif b in (0x5B, 0x7B):
            opens += 1
        elif b == 0x3A:
            colons += 1
    return max(4 * len(data), 288 * commas + 128 * opens + 256 * colons)


def _utf8_len(s: Optional[str]) -> int:
    return len(s.encode("utf-8", "surrogatepass")) if s else 0


def _u64(name: str, value: Any) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name}: expected int, got {type(value).__name__}")
    if value < 0 or value > U64_MAX:
        raise OverflowError(f"{name}: out of range for an unsigned 64-bit integer")
    return value


def search_window(limit: Any, page: Any, page_size: Any) -> Tuple[int, int, int]:
    """(cap, offset, take) of the searches' pagination; products saturate."""
    limit = _u64("limit", limit)
    if page_size is None:
        return limit, 0, limit
    size = _u64("page_size", page_size)
    p = 0 if page is None else _u64("page", page)
    return min(size * (p + 1), U64_MAX), min(size * p, U64_MAX), size


def _root_record(root: str, shards: Optional[int]) -> int:
    """The shard count recorded in `root`, written on first use. A crash
    while writing leaves no record or the whole one (temporary file, sync,
    rename, directory sync)."""
    path = os.path.join(root, ROOT_FILE)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except FileNotFoundError:
        fd = -1
    if fd >= 0:
        with os.fdopen(fd, "rb") as f:
            raw = f.read(4096)
        try:
            recorded = json.loads(raw)["shards"]
            if not isinstance(recorded, int) or recorded < 1:
                raise ValueError
        except (ValueError, KeyError, TypeError):
            raise ValueError(f"cluster root {root!r}: {ROOT_FILE} is damaged; it must record "
                             "the shard count, as {\"shards\": K}") from None
        if shards is not None and shards != recorded:
            raise ValueError(f"cluster root {root!r} holds {recorded} shards; it cannot be "
                             f"opened with shards={shards} (documents are routed by the count)")
        return recorded
    if shards is None:
        raise ValueError(f"cluster root {root!r} has no {ROOT_FILE}; give shards=K to create it")
    if not isinstance(shards, int) or isinstance(shards, bool) or not 1 <= shards <= 99:
        raise ValueError("shards must be an int from 1 to 99")
    tmp = path + ".tmp"
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(json.dumps({"format": ROOT_FORMAT, "shards": shards}).encode() + b"\n")
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    dfd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    return shards


def _sum_stats(parts: List[Dict[str, Any]]) -> Dict[str, Any]:
    total: Dict[str, Any] = {"documents": 0, "total_length": 0, "terms": {}}
    for s in parts:
        total["documents"] += s["documents"]
        total["total_length"] += s["total_length"]
        for term, (t, b) in s["terms"].items():
            x, y = total["terms"].get(term, (0, 0))
            total["terms"][term] = (x + t, y + b)
    return total


def _charge_page(rows: List[Row], budget: int, return_content: bool, highlight: bool) -> None:
    """The row charges of bounded assembly over the merged page, in order:
    the estimate before the text is read, the snippet's working cost, then
    the final charge of what is returned."""
    used = 0
    for r in rows:
        remaining = budget - used if used <= budget else 0
        content = r[4] or ""
        fixed = 4 * (_utf8_len(r[0]) + _utf8_len(r[2])) + json_weight(r[3]) + 256
        estimate = fixed + (4 * _utf8_len(content) if return_content or highlight else 0)
        if highlight:
            estimate += 48 * len(content.split())
        final = (fixed + (4 * _utf8_len(content) if return_content else 0)
                 + (4 * _utf8_len(r[5]) if highlight else 0))
        if estimate > remaining or final > remaining:
            raise ValueError(SEARCH_BUDGET_ERROR)
        used += final


class Cluster:
    """One collection over `shards` Tarnwick stores, each owned by a Ray
    actor: the single store's methods, routed or fanned out.

    `address` is that of a running Ray cluster ("auto", "ray://head:10001");
    without it, and when Ray is not initialized yet, a local cluster starts.
    `wal_sync_interval_ms` and `store_options` are passed to every shard's
    Tarnwick(...). `actor_options` are Ray's options for the shard actors
    (resources, a scheduling strategy); by default the actors are spread
    over the nodes."""

    def __init__(self, root: str, shards: Optional[int] = None, *, address: Optional[str] = None,
                 wal_sync_interval_ms: Optional[int] = None, namespace: str = "tarnwick",
                 max_concurrency: int = 8, actor_options: Optional[Dict[str, Any]] = None,
                 **store_options: Any) -> None:
        self.root = os.path.abspath(root)
        os.makedirs(self.root, exist_ok=True)
        self.shards = _root_record(self.root, shards)
        if not ray.is_initialized():
            ray.init(address=address, namespace=namespace, include_dashboard=False,
                     log_to_driver=False)
        options = dict(store_options)
        if wal_sync_interval_ms is not None:
            options["wal_sync_interval_ms"] = wal_sync_interval_ms
        opts: Dict[str, Any] = {"scheduling_strategy": "SPREAD", "num_cpus": 0}
        opts.update(actor_options or {})
        remote: Any = ray.remote(Shard)
        self._actors: List[Any] = []
        for i in range(self.shards):
            name = f"tarnwick:{self.root}:shard-{i:02d}"
            actor = remote.options(name=name, namespace=namespace, get_if_exists=True,
                                   max_restarts=-1, max_task_retries=0,
                                   max_concurrency=max_concurrency, **opts)
            self._actors.append(actor.remote(i, self.shard_path(i), options))
        self._closed = False
        # Opening every store: a refusal to open surfaces here.
        self._all("open_transactions")

    def shard_path(self, i: int) -> str:
        return os.path.join(self.root, f"shard-{i:02d}")

    def actor(self, i: int) -> Any:
        return self._actors[i]

    # ------------------------------------------------------------ plumbing

    def _gather(self, calls: List[Tuple[int, Any]]) -> List[Outcome]:
        """Waits for every (shard, ref); each result or its error."""
        out: List[Outcome] = []
        for i, ref in calls:
            try:
                out.append((i, ray.get(ref), None))
            except BaseException as exc:  # noqa: BLE001 - sorted out by _error
                out.append((i, None, self._error(i, exc)))
        return out

    @staticmethod
    def _error(i: int, exc: BaseException) -> BaseException:
        if isinstance(exc, ray.exceptions.RayTaskError):
            cause = getattr(exc, "cause", None)
            if isinstance(cause, ShardRestarted):
                return ShardUnavailableError(i, str(cause))
            if isinstance(cause, Exception):
                return cause
        if isinstance(exc, (ray.exceptions.RayActorError, ray.exceptions.ActorUnavailableError)):
            return ShardUnavailableError(
                i, f"its actor died or is restarting ({type(exc).__name__}); the call may not "
                "have taken effect, acknowledged writes are kept; retry")
        return exc

    def _results(self, calls: List[Tuple[int, Any]]) -> List[Any]:
        got = self._gather(calls)
        for _, _, err in got:
            if err is not None:
                raise err
        return [r for _, r, _ in got]

    def _all(self, method: str, *args: Any, **kwargs: Any) -> List[Any]:
        self._check_open()
        if method in ("open_transactions",):
            calls = [(i, getattr(a, method).remote()) for i, a in enumerate(self._actors)]
        else:
            calls = [(i, a.call.remote(method, *args, **kwargs))
                     for i, a in enumerate(self._actors)]
        return self._results(calls)

    def _one(self, doc_id: str, method: str, *args: Any, **kwargs: Any) -> Any:
        self._check_open()
        if not isinstance(doc_id, str):
            raise TypeError(f"id: expected str, got {type(doc_id).__name__}")
        i = shard_of(doc_id, self.shards)
        return self._results([(i, self._actors[i].call.remote(method, doc_id, *args, **kwargs))])[0]

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("cluster is closed")

    # --------------------------------------------------------------- writes

    def add(self, id: str, content: str, title: Optional[str] = None,
            metadata: Optional[str] = None, skip_index: Optional[Sequence[str]] = None) -> None:
        self._one(id, "add", content, title=title, metadata=metadata, skip_index=skip_index)

    def add_batch(self, ids: Sequence[str], contents: Sequence[str],
                  titles: Optional[Sequence[Optional[str]]] = None,
                  metadatas: Optional[Sequence[str]] = None,
                  skip_index: Optional[Sequence[str]] = None) -> None:
        """Each shard's part is one batch of that shard (all or nothing
        there), sent in parallel; every part is durable before this returns.
        There is no atomicity across shards: on failure, BatchWriteError says
        which documents were committed."""
        self._check_open()
        ids, contents = list(ids), list(contents)
        if len(contents) != len(ids):
            raise ValueError("ids and contents must have the same length")
        for name, seq in (("titles", titles), ("metadatas", metadatas)):
            if seq is not None and len(seq) != len(ids):
                raise ValueError(f"ids and {name} must have the same length")
        parts: Dict[int, List[int]] = {}  # shard -> positions in `ids`
        for pos, doc_id in enumerate(ids):
            if not isinstance(doc_id, str):
                raise TypeError(f"ids: expected str, got {type(doc_id).__name__}")
            parts.setdefault(shard_of(doc_id, self.shards), []).append(pos)
        calls = []
        for i, at in sorted(parts.items()):
            calls.append((i, self._actors[i].add_batch.remote(
                [ids[p] for p in at], [contents[p] for p in at],
                None if titles is None else [titles[p] for p in at],
                None if metadatas is None else [metadatas[p] for p in at],
                skip_index)))
        got = self._gather(calls)
        errors = {i: err for i, _, err in got if err is not None}
        if not errors:
            return
        if len(errors) == len(got) and len(got) == 1:
            raise next(iter(errors.values()))
        committed = [ids[p] for i, pos in sorted(parts.items()) if i not in errors for p in pos]
        failed = {ids[p]: errors[i] for i, pos in parts.items() if i in errors for p in pos}
        raise BatchWriteError(committed, failed)

    def delete(self, id: str) -> None:
        self._one(id, "delete")

    def delete_by_filter(self, filter_json: str) -> int:
        return sum(self._all("delete_by_filter", filter_json))

    # ---------------------------------------------------------------- reads

    def count(self) -> int:
        return sum(self._all("count"))

    def shard_counts(self) -> List[int]:
        return self._all("count")

    def exists(self, filter_json: str) -> bool:
        return any(self._all("exists", filter_json))

    def get_content(self, id: str, max_result_bytes: Optional[int] = None) -> Optional[str]:
        content: Optional[str] = self._one(id, "get_content", max_result_bytes=max_result_bytes)
        return content

    def retrieve_items(self, filter_json: str,
                       max_result_bytes: Optional[int] = None) -> List[Tuple[str, str, str, str]]:
        """Every match, shard after shard (each shard in its insertion
        order). The budget bounds each shard's part and then the whole."""
        parts = self._all("retrieve_items", filter_json, max_result_bytes=max_result_bytes)
        rows = [r for part in parts for r in part]
        if max_result_bytes is not None:
            used = 0
            for doc_id, content, title, meta in rows:
                used += 4 * (_utf8_len(doc_id) + _utf8_len(content) + _utf8_len(title))
                used += json_weight(meta) + 256
                if used > max_result_bytes:
                    raise ValueError(RETRIEVE_BUDGET_ERROR)
        return rows

    def aggregate_unique(self, filter_json: str, group_by_field: str, sort_by_field: str,
                         output_fields: Sequence[str], descending: bool = True,
                         max_result_bytes: Optional[int] = None) -> str:
        from tarnwick_cluster.aggregate import merge_groups

        if sort_by_field in ("id", "_id"):
            raise ValueError("aggregate_unique: sort_by_field 'id' orders by insertion, which "
                             "shards do not share; sort by a metadata field")
        wanted = list(output_fields)
        asked = wanted + [f for f in (sort_by_field,) if f not in wanted]
        parts = self._all("aggregate_unique", filter_json, group_by_field, sort_by_field, asked,
                          descending=descending, max_result_bytes=max_result_bytes)
        return merge_groups([json.loads(p) for p in parts], group_by_field, sort_by_field,
                            wanted, descending, max_result_bytes)

    def search(self, query: str, filter: Optional[str] = None, limit: int = 10,
               fuzzy_dist: int = 0, title_boost: float = 1.0, body_boost: float = 1.0,
               return_content: bool = False, highlight: bool = False, highlight_window: int = 30,
               page: Optional[int] = None, page_size: Optional[int] = None,
               match_any: bool = False, max_result_bytes: Optional[int] = None) -> List[Row]:
        """Plain search: its scores do not depend on the collection, so one
        round; the shards' lists are merged and paged."""
        kw = dict(filter=filter, fuzzy_dist=fuzzy_dist, title_boost=title_boost,
                  body_boost=body_boost, highlight_window=highlight_window, match_any=match_any)
        return self._ranked("search", None, None, query, kw, limit, page, page_size,
                            return_content, highlight, max_result_bytes)

    def search_bm25(self, query: str, filter: Optional[str] = None, limit: int = 10,
                    return_content: bool = False, highlight: bool = False,
                    highlight_window: int = 30, page: Optional[int] = None,
                    page_size: Optional[int] = None, match_any: bool = False,
                    max_result_bytes: Optional[int] = None) -> List[Row]:
        kw = dict(filter=filter, highlight_window=highlight_window, match_any=match_any)
        return self._ranked("search_bm25", "bm25", None, query, kw, limit, page, page_size,
                            return_content, highlight, max_result_bytes)

    def search_query(self, query: str, filter: Optional[str] = None, limit: int = 10,
                     title_boost: float = 1.0, body_boost: float = 1.0,
                     default_operator: Optional[str] = None, return_content: bool = False,
                     highlight: bool = False, highlight_window: int = 30,
                     page: Optional[int] = None, page_size: Optional[int] = None,
                     max_result_bytes: Optional[int] = None) -> List[Row]:
        kw = dict(filter=filter, title_boost=title_boost, body_boost=body_boost,
                  default_operator=default_operator, highlight_window=highlight_window)
        return self._ranked("search_query", "query", default_operator, query, kw, limit, page,
                            page_size, return_content, highlight, max_result_bytes)

    def _ranked(self, method: str, kind: Optional[str], default_operator: Optional[str],
                query: str, kw: Dict[str, Any], limit: Any, page: Any, page_size: Any,
                return_content: bool, highlight: bool, budget: Optional[int]) -> List[Row]:
        self._check_open()
        if not isinstance(query, str):
            raise TypeError(f"query: expected str, got {type(query).__name__}")
        cap, offset, take = search_window(limit, page, page_size)
        if budget is not None:
            _u64("max_result_bytes", budget)
        if cap == 0 or take == 0:
            return []
        # Every shard returns its best `cap`; the page is cut from the merge.
        # With a budget and a highlight the content comes along, for the
        # snippet's working cost, and is dropped again.
        kw = dict(kw, limit=cap, page=None, page_size=None, max_result_bytes=None,
                  return_content=return_content or (highlight and budget is not None),
                  highlight=highlight)
        if kind is None:
            parts = self._results([(i, a.search.remote(method, query, kw))
                                   for i, a in enumerate(self._actors)])
        else:
            parts = self._two_rounds(method, kind, default_operator, query, kw)
        rows = [r for part in parts for r in part]
        rows.sort(key=lambda r: -r[1])  # stable: ties keep shard order
        rows = rows[offset:offset + take]
        if budget is not None:
            _charge_page(rows, budget, return_content, highlight)
            if not return_content:
                rows = [r[:4] + (None,) + r[5:] for r in rows]
        return rows

    def _two_rounds(self, method: str, kind: str, default_operator: Optional[str], query: str,
                    kw: Dict[str, Any]) -> List[List[Row]]:
        # Round one: a pinned view per shard and its statistics.
        got = self._gather([(i, a.begin.remote(query, kind, default_operator))
                            for i, a in enumerate(self._actors)])
        errors = [err for _, _, err in got if err is not None]
        if errors:
            for i, res, err in got:
                if err is None:
                    self._actors[i].end.remote(res[0])
            raise errors[0]
        stats = _sum_stats([res[1] for _, res, _ in got])
        # Round two: every shard scores with the sums on the view it pinned.
        kw = dict(kw, collection_stats=stats)
        return self._results([(i, self._actors[i].search_pinned.remote(res[0], method, query, kw))
                              for i, res, _ in got])

    # ------------------------------------------------------ maintenance

    def persist(self) -> None:
        self._all("persist")

    def vacuum(self) -> bool:
        """Vacuums every shard; True when at least one compacted. A shard
        with nothing deleted, or with an open read transaction, does
        nothing, as one store does."""
        return any(self._all("vacuum"))

    def verify_integrity(self, flush: bool = False) -> Dict[str, Any]:
        reports = self._all("verify_integrity", flush=flush)
        return {"ok": all(r["ok"] for r in reports), "shards": reports}

    def close(self) -> None:
        """Closes every shard's store and stops its actor (no restart)."""
        if self._closed:
            return
        self._closed = True
        for i, a in enumerate(self._actors):
            try:
                ray.get(a.close.remote())
            except Exception:  # noqa: BLE001 - a dead actor has nothing to close
                pass
            ray.kill(a, no_restart=True)

    def __enter__(self) -> "Cluster":
        return self

    def __exit__(self, *exc: Any) -> Literal[False]:
        self.close()
        return False
