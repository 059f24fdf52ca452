# Type stubs of the extension module `tarnwick`. Parameter names, order and
# defaults are those of the methods' text signatures; tests/python/test_stub.py
# checks them against the built module.
from types import TracebackType
from typing import (Any, Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    Type, TypedDict, Union)

# Metadata and filters: JSON text, or a mapping the binding serialises.
JsonObject = Union[str, Mapping[str, Any]]

class SearchRow(NamedTuple):
    """One search hit, a tuple (id, score, title, metadata, content, highlight).

    metadata is the document's metadata as JSON text; content and highlight
    are None unless asked for (and highlight when no word matched).
    """

    id: str
    score: float
    title: str
    metadata: str
    content: Optional[str]
    highlight: Optional[str]
    def metadata_dict(self) -> Dict[str, Any]:
        """The metadata parsed from its JSON text (a new dict on each call)."""
        ...

class ItemRow(NamedTuple):
    """One document of retrieve_items, a tuple (id, content, title, metadata)."""

    id: str
    content: str
    title: str
    metadata: str
    def metadata_dict(self) -> Dict[str, Any]:
        """The metadata parsed from its JSON text (a new dict on each call)."""
        ...
# (device, inode, length, mtime_ns, ctime_ns) of wal.bin and
# (device, inode, length, mtime_ns) of snapshot.bin; None for a missing file.
StorageSignature = Tuple[Optional[Tuple[int, int, int, int, int]], Optional[Tuple[int, int, int, int]]]

class FileVerification(TypedDict):
    name: str
    ok: bool
    expected_len: int
    expected_crc: int
    actual_len: int
    actual_crc: int

class IntegrityReport(TypedDict):
    ok: bool
    verified: bool
    format_version: Optional[int]
    errors: List[str]
    files: List[FileVerification]

# Collection statistics of a view (TarnwickReadTxn.collection_stats): live
# documents, their summed lengths, and per term (title_df, body_df).
class CollectionStats(TypedDict):
    documents: int
    total_length: int
    terms: Dict[str, Tuple[int, int]]

class SpaceStats(TypedDict):
    live_documents: int
    deleted_documents: int
    content_bytes: int
    deleted_content_bytes: int
    space_amplification: float
    auto_vacuum: float
    auto_vacuum_runs: int
    auto_vacuum_deferrals: int
    auto_vacuum_failures: int

class RecoveryRequiredError(RuntimeError): ...
class TransientStateError(OSError): ...
class TarnwickWarning(UserWarning): ...

class TarnwickReadTxn:
    """A point-in-time view from Tarnwick.begin_read(); not constructible."""

    def count(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> TarnwickReadTxn: ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> bool: ...
    def search(
        self,
        query: str,
        filter: Optional[JsonObject] = None,
        limit: int = 10,
        fuzzy_dist: int = 0,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        match_any: bool = False,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
    ) -> List[SearchRow]: ...
    def search_bm25(
        self,
        query: str,
        filter: Optional[JsonObject] = None,
        limit: int = 10,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        match_any: bool = False,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
        fuzzy_dist: int = 0,
        collection_stats: Optional[CollectionStats] = None,
    ) -> List[SearchRow]: ...
    def search_query(
        self,
        query: str,
        filter: Optional[JsonObject] = None,
        limit: int = 10,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        default_operator: Optional[str] = None,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
        fuzzy_dist: int = 0,
        collection_stats: Optional[CollectionStats] = None,
    ) -> List[SearchRow]: ...
    def collection_stats(
        self, query: str, kind: Optional[str] = "bm25", default_operator: Optional[str] = None
    ) -> CollectionStats: ...
    def count_matches(
        self,
        query: str,
        kind: str = 'bm25',
        filter: Optional[JsonObject] = None,
        fuzzy_dist: int = 0,
        match_any: bool = False,
        default_operator: Optional[str] = None,
    ) -> int: ...
    def facets(
        self,
        field: str,
        query: Optional[str] = None,
        kind: str = 'bm25',
        filter: Optional[JsonObject] = None,
        top_n: int = 10,
        fuzzy_dist: int = 0,
        match_any: bool = False,
        default_operator: Optional[str] = None,
    ) -> Dict[Union[str, bool, int, float], int]: ...

class Tarnwick:
    """A handle on one store directory."""

    def __new__(
        cls,
        storage_path: str,
        wal_sync_interval_ms: Optional[int] = None,
        proc_lock_timeout_ms: Optional[int] = None,
        assume_external_process_lock: bool = False,
        open_readonly_wal: bool = False,
        non_blocking_reads: bool = False,
        auto_persist_wal: bool = True,
        analyzer: Optional[str] = None,
        auto_vacuum: Union[bool, float, None] = True,
    ) -> Tarnwick: ...
    def close(self) -> None: ...
    def __enter__(self) -> Tarnwick: ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc_value: Optional[BaseException] = None,
        _traceback: Optional[TracebackType] = None,
    ) -> bool: ...
    # Writes.
    def add(
        self,
        id: str,
        content: str,
        title: Optional[str] = None,
        metadata: Optional[JsonObject] = None,
        skip_index: Optional[Sequence[str]] = None,
    ) -> None: ...
    def add_batch(
        self,
        ids: Iterable[str],
        contents: Iterable[str],
        titles: Optional[Iterable[Optional[str]]] = None,
        metadatas: Optional[Iterable[JsonObject]] = None,
        skip_index: Optional[Iterable[str]] = None,
    ) -> None: ...
    def delete(self, id: str) -> None: ...
    def delete_by_filter(self, filter_json: JsonObject) -> int: ...
    def delete_batch(self, ids: Iterable[str]) -> int:
        """Deletes every listed id in one durable, all-or-nothing write; unknown ids are
        skipped and a repeated id counts once. Returns the number deleted."""
    def replace(
        self,
        id: str,
        content: str,
        title: Optional[str] = None,
        metadata: Optional[JsonObject] = None,
        skip_index: Optional[Iterable[str]] = None,
    ) -> None:
        """Deletes the document with this id, if any, and adds the new one in one
        durable write: a reader sees the old version or the new one, never neither
        or both."""
    def replace_batch(
        self,
        ids: Iterable[str],
        contents: Iterable[str],
        titles: Optional[Iterable[Optional[str]]] = None,
        metadatas: Optional[Iterable[JsonObject]] = None,
        skip_index: Optional[Iterable[str]] = None,
    ) -> None:
        """replace() for many documents in one durable, all-or-nothing write and one
        publication. Where an id occurs twice the later item wins."""
    def prewarm_delete_path(self) -> bool: ...
    # Reads.
    def analyzer(self) -> str: ...
    def count(self, filter_json: Optional[JsonObject] = None) -> int: ...
    def exists(self, filter_json: JsonObject) -> bool: ...
    def get_content(self, id: str, max_result_bytes: Optional[int] = None) -> Optional[str]: ...
    def metadata_memory_weight(self, metadata_json: str) -> int: ...
    def storage_signature(self) -> StorageSignature: ...
    def storage_generation(self) -> Tuple[int, StorageSignature]: ...
    def search(
        self,
        query: str,
        filter: Optional[JsonObject] = None,
        limit: int = 10,
        fuzzy_dist: int = 0,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        match_any: bool = False,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
    ) -> List[SearchRow]: ...
    def search_bm25(
        self,
        query: str,
        filter: Optional[JsonObject] = None,
        limit: int = 10,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        match_any: bool = False,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
        fuzzy_dist: int = 0,
        collection_stats: Optional[CollectionStats] = None,
    ) -> List[SearchRow]: ...
    def search_query(
        self,
        query: str,
        filter: Optional[JsonObject] = None,
        limit: int = 10,
        title_boost: float = 1.0,
        body_boost: float = 1.0,
        default_operator: Optional[str] = None,
        return_content: bool = False,
        highlight: bool = False,
        highlight_window: int = 30,
        page: Optional[int] = None,
        page_size: Optional[int] = None,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
        fuzzy_dist: int = 0,
        collection_stats: Optional[CollectionStats] = None,
    ) -> List[SearchRow]: ...
    def retrieve_items(
        self,
        filter_json: JsonObject,
        max_result_bytes: Optional[int] = None,
        sort_by: Optional[str] = None,
        descending: bool = False,
    ) -> List[ItemRow]: ...
    def count_matches(
        self,
        query: str,
        kind: str = 'bm25',
        filter: Optional[JsonObject] = None,
        fuzzy_dist: int = 0,
        match_any: bool = False,
        default_operator: Optional[str] = None,
    ) -> int: ...
    def facets(
        self,
        field: str,
        query: Optional[str] = None,
        kind: str = 'bm25',
        filter: Optional[JsonObject] = None,
        top_n: int = 10,
        fuzzy_dist: int = 0,
        match_any: bool = False,
        default_operator: Optional[str] = None,
    ) -> Dict[Union[str, bool, int, float], int]: ...
    def aggregate_unique(
        self,
        filter_json: JsonObject,
        group_by_field: str,
        sort_by_field: str,
        output_fields: Sequence[str],
        descending: bool = True,
        max_result_bytes: Optional[int] = None,
    ) -> str: ...
    def begin_read(self) -> TarnwickReadTxn: ...
    # Durability and maintenance.
    def persist(self) -> None: ...
    def verify_integrity(self, flush: bool = False) -> IntegrityReport: ...
    def refresh_readonly(self) -> bool: ...
    def vacuum(self) -> bool: ...
    def space_stats(self) -> SpaceStats:
        """The live and deleted parts of the store: document counts, content bytes (the
        deleted ones keep their space until a vacuum), the space amplification by
        content bytes, the automatic vacuum's ratio (0.0: off) and what it did in
        this handle (runs, deferrals to pinned reads, failures)."""
    # Introspection and test hooks.
    def _debug_fold_stats(self) -> Tuple[int, int, int]: ...
    def _debug_delta_stats(self) -> Tuple[int, int]: ...
    def _test_write_snapshot(self, path: str) -> None: ...

def _downgrade_snapshot_to_legacy_v3(base: str) -> None: ...
