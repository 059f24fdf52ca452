"""A Tarnwick collection split over shards that run as Ray actors.

    from tarnwick_cluster import Cluster
    with Cluster("/data/books", shards=4) as c:
        c.add("doc-1", "Hello world", title="Greeting")
        c.search_bm25("hello")

Each shard is one Tarnwick store, ``ROOT/shard-NN``, owned by one actor on
the node where Ray places it. Documents are routed by a fixed hash of their
id, and BM25 rankings are exact: each search reads the collection
statistics of every shard's pinned view first, then scores every shard with
their sums (docs/cluster.md).
"""

try:
    import ray  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "tarnwick_cluster needs Ray: install it with pip install 'tarnwick[cluster]' "
        "(or pip install 'ray>=2.9')"
    ) from exc

from tarnwick_cluster.cluster import (
    BatchWriteError,
    Cluster,
    ShardUnavailableError,
    shard_of,
)

__all__ = ["BatchWriteError", "Cluster", "ShardUnavailableError", "shard_of"]
