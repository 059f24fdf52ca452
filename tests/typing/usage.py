"""Typed use of the tarnwick module, checked by `mypy --strict` against
python/tarnwick.pyi (tests/python/test_stub.py runs it). Never executed: it
only has to type-check, and to fail to when the stub loses a name or a type."""
from typing import Any, Dict, List, Optional, Sequence, Tuple

import tarnwick


def index_and_search(path: str) -> List[Tuple[str, float]]:
    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=True)
    store.add("doc-1", "Hello world", title="Greeting", metadata='{"lang": "en"}')
    store.add_batch(["doc-2", "doc-3"], ["Bonjour le monde", "Hallo Welt"],
                    titles=[None, "Gruss"], metadatas=['{"lang": "fr"}', '{"lang": "de"}'])
    n: int = store.count()
    content: Optional[str] = store.get_content("doc-2")
    found: bool = store.exists('{"lang": {"$in": ["fr", "it"]}}')
    # Rows are named tuples: code written against plain tuples keeps working.
    items: Sequence[Tuple[str, str, str, str]] = store.retrieve_items('{"lang": "fr"}')
    first_item_id: str = store.retrieve_items({"lang": "fr"})[0].id
    groups: str = store.aggregate_unique("{}", "lang", "id", [], descending=False)
    removed: int = store.delete_by_filter('{"lang": "de"}')
    store.delete("doc-1")
    hits: List[Tuple[str, float]] = []
    for doc_id, score, title, metadata, text, snippet in store.search_bm25(
            "bonjour monde", match_any=True, highlight=True, limit=5):
        hits.append((doc_id, score))
        snippet_len: int = len(snippet or "") + len(text or "") + len(title) + len(metadata)
    rows = store.search_query("+monde -welt", default_operator="and", filter='{"lang": "fr"}')
    rows += store.search("monde", fuzzy_dist=1, page=0, page_size=5, max_result_bytes=1 << 20)
    with store.begin_read() as txn:
        seen: int = txn.count()
        rows += txn.search_bm25("hallo", limit=5)
        rows += txn.search("hallo") + txn.search_query("hallo")
    store.persist()
    report = store.verify_integrity(flush=False)
    ok: bool = report["ok"] and all(f["ok"] for f in report["files"])
    errors: List[str] = report["errors"]
    version: Optional[int] = report["format_version"]
    compacted: bool = store.vacuum()
    caught_up: bool = tarnwick.Tarnwick(path, open_readonly_wal=True).refresh_readonly()
    generation, signature = store.storage_generation()
    wal_witness = signature[0]
    if wal_witness is not None:
        device, inode, length, mtime_ns, ctime_ns = wal_witness
    try:
        store.add("x", "y")
    except tarnwick.RecoveryRequiredError as e:
        reason: str = str(e)
    except tarnwick.TransientStateError as e:
        errno_value: Optional[int] = e.errno
    with tarnwick.Tarnwick(path + "-2") as other:
        other.add("m", "text", metadata={"n": 1, "tags": ["a"]})
        other.add_batch((i for i in ["p"]), iter(["q"]), metadatas=[{"n": 2}])
        for row in other.search_bm25("text", filter={"n": {"$gte": 1}}):
            meta: Dict[str, Any] = row.metadata_dict()
            row_score: float = row.score
            highlight: Optional[str] = row.highlight
    del first_item_id
    del n, content, found, items, groups, removed, seen, ok, errors, version, compacted
    del caught_up, generation, rows
    return hits


def summary() -> Dict[str, int]:
    return {"hits": len(index_and_search("/tmp/typed-usage"))}
