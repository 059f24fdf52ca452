"""The shard actor: one Tarnwick store and the read transactions that keep a
search's two rounds on one pinned view.

Ray restarts a dead actor by running __init__ again, which reopens the store
(the open's recovery replays the log, so every acknowledged write is back).
Transactions live only in the actor process: after a restart a search whose
first round ran on the old process finds its token gone and fails with
ShardRestarted, which the client turns into ShardUnavailableError.

Threads: the actor runs several calls at once (max_concurrency); the handle
is thread-safe and releases the GIL, and `_txns` is guarded by `_mu`.
"""

import itertools
import os
import threading
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import tarnwick

# A transaction whose second round never came (its client died between the
# rounds) is closed after this long, so it stops deferring vacuum.
TXN_IDLE_SECONDS = 120.0


class ShardRestarted(RuntimeError):
    """The pinned view of a search's first round is gone (the actor
    restarted between the rounds)."""


class Shard:
    def __init__(self, index: int, path: str, options: Dict[str, Any]) -> None:
        self.index = index
        self.path = path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.db: Any = tarnwick.Tarnwick(path, **options)
        self._mu = threading.Lock()
        self._txns: Dict[int, Tuple[float, Any]] = {}
        self._next = itertools.count(1)

    # Writes and reads of the single store, unchanged.
    def call(self, method: str, *args: Any, **kwargs: Any) -> Any:
        return getattr(self.db, method)(*args, **kwargs)

    def add_batch(self, ids: Sequence[str], contents: Sequence[str],
                  titles: Optional[Sequence[Optional[str]]],
                  metadatas: Optional[Sequence[str]],
                  skip_index: Optional[Sequence[str]]) -> int:
        self.db.add_batch(ids, contents, titles=titles, metadatas=metadatas,
                          skip_index=skip_index)
        return len(ids)

    # Searches.
    def begin(self, query: str, kind: str,
              default_operator: Optional[str]) -> Tuple[int, Dict[str, Any]]:
        """Round one: pin a view and report its statistics for `query`."""
        txn = self.db.begin_read()
        try:
            stats: Dict[str, Any] = dict(
                txn.collection_stats(query, kind=kind, default_operator=default_operator))
        except BaseException:
            txn.close()
            raise
        with self._mu:
            self._expire()
            token = next(self._next)
            self._txns[token] = (time.monotonic(), txn)
        return token, stats

    def search_pinned(self, token: int, method: str, query: str,
                      kwargs: Dict[str, Any]) -> List[Tuple[Any, ...]]:
        """Round two on the view pinned by begin(); closes it."""
        txn = self._take(token)
        try:
            rows: List[Tuple[Any, ...]] = getattr(txn, method)(query, **kwargs)
            return rows
        finally:
            txn.close()

    def end(self, token: int) -> None:
        """Closes a transaction whose second round will not come."""
        with self._mu:
            entry = self._txns.pop(token, None)
        if entry is not None:
            entry[1].close()

    def search(self, method: str, query: str, kwargs: Dict[str, Any]) -> List[Tuple[Any, ...]]:
        rows: List[Tuple[Any, ...]] = getattr(self.db, method)(query, **kwargs)
        return rows

    def pid(self) -> int:
        return os.getpid()

    def open_transactions(self) -> int:
        with self._mu:
            return len(self._txns)

    def close(self) -> None:
        with self._mu:
            txns = [t for _, t in self._txns.values()]
            self._txns.clear()
        for t in txns:
            t.close()
        self.db = None

    def _take(self, token: int) -> Any:
        with self._mu:
            entry = self._txns.pop(token, None)
        if entry is None:
            raise ShardRestarted(
                f"shard {self.index}: the view pinned for this search is gone "
                "(the shard restarted or the search waited too long); retry the search")
        return entry[1]

    def _expire(self) -> None:
        # Caller holds _mu.
        now = time.monotonic()
        for token in [k for k, (t, _) in self._txns.items() if now - t > TXN_IDLE_SECONDS]:
            self._txns.pop(token)[1].close()
