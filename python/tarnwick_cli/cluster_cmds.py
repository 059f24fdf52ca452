"""`tarnwick cluster index|search|stats ROOT ...`: the tool's commands on a
collection sharded over Ray (package tarnwick_cluster), with the output of
the single-store commands. Available when tarnwick_cluster and Ray are
installed; otherwise the commands say how to install them."""

from __future__ import annotations

import json
import os
import sys
import time
from typing import IO, Any, Optional

import click

from tarnwick_cli.cli import (
    U64_MAX,
    BadLine,
    CliError,
    Fields,
    IndexResult,
    NothingFound,
    _one_line,
    index_lines,
    run_search,
    safe,
    safe_json,
    snippet_text,
)


def open_cluster(root: str, shards: Optional[int], address: Optional[str]) -> Any:
    """Opens the cluster at `root`; only `index` with --shards may create one."""
    if shards is None and not os.path.isfile(os.path.join(root, "cluster.json")):
        raise CliError(f"no cluster at {root} (no cluster.json; `tarnwick cluster index "
                       "--shards K` creates one)")
    try:
        from tarnwick_cluster import Cluster
    except ImportError as e:
        raise CliError(_one_line(e)) from e
    try:
        return Cluster(root, shards=shards, address=address, wal_sync_interval_ms=0)
    except (OSError, ValueError, RuntimeError) as e:
        raise CliError(f"cannot open cluster {root}: {_one_line(e)}") from e


class _NoProgress:
    def update(self, n: int) -> None:
        pass


class _BatchAsOne:
    """add_batch that fails like one store's when a document is refused: a
    ValueError, so that the tool retries the batch one document at a time
    (ids another shard already committed are left as they are)."""

    def __init__(self, cluster: Any) -> None:
        self.cluster = cluster

    def add_batch(self, *args: Any, **kwargs: Any) -> None:
        from tarnwick_cluster import BatchWriteError

        try:
            self.cluster.add_batch(*args, **kwargs)
        except BatchWriteError as e:
            if all(isinstance(x, ValueError) for x in e.failed.values()):
                raise ValueError(str(e)) from e
            raise

    def add(self, *args: Any, **kwargs: Any) -> None:
        self.cluster.add(*args, **kwargs)


ADDRESS = click.option("--address", default=None, metavar="ADDR",
                       help="A running Ray cluster ('auto', 'ray://head:10001'); "
                       "default: a local one.")


@click.group("cluster")
def cluster_group() -> None:
    """Commands on a collection sharded over Ray (pip install 'tarnwick[cluster]')."""


@cluster_group.command("index")
@click.argument("root", type=click.Path(file_okay=False))
@click.argument("file", type=click.Path(dir_okay=False, allow_dash=True))
@click.option("--shards", type=click.IntRange(min=1, max=99), default=None,
              help="Shard count of a new cluster (an existing one keeps its own).")
@click.option("--batch", "batch_size", type=click.IntRange(min=1), default=1000, show_default=True)
@ADDRESS
def cluster_index_cmd(root: str, file: str, shards: Optional[int], batch_size: int,
                      address: Optional[str]) -> None:
    """Add the documents of FILE (JSON Lines, '-' for stdin) to the cluster at ROOT."""
    stream: IO[bytes]
    try:
        stream = sys.stdin.buffer if file == "-" else open(file, "rb")
    except OSError as e:
        raise CliError(f"cannot read {file}: {e.strerror or e}") from e
    with open_cluster(root, shards, address) as cluster:
        before = cluster.count()
        result = IndexResult()
        start = time.monotonic()
        try:
            with stream:
                index_lines(_BatchAsOne(cluster), stream,  # type: ignore[arg-type]
                            Fields("id", "content", "title", "metadata"), batch_size, _NoProgress(),
                            result)
        except BadLine as e:
            raise CliError(f"{file}: {e}; {result.documents} document(s) before it were "
                           "written and stay in the cluster") from e
        elapsed = max(time.monotonic() - start, 1e-9)
        after = cluster.count()
        click.echo(f"read {result.documents} document(s) from {safe(file)} in {elapsed:.1f} s "
                   f"({result.documents / elapsed:,.0f} docs/s); {after - before} new, "
                   f"the cluster holds {after} in {cluster.shards} shards")


@cluster_group.command("search")
@click.argument("root", type=click.Path(file_okay=False))
@click.argument("query")
@click.option("--mode", type=click.Choice(["bm25", "query", "plain"]), default="bm25",
              show_default=True)
@click.option("--filter", "filter_json", metavar="JSON")
@click.option("--limit", type=click.IntRange(min=1, max=U64_MAX), default=10, show_default=True)
@click.option("--any", "match_any", is_flag=True)
@ADDRESS
def cluster_search_cmd(root: str, query: str, mode: str, filter_json: Optional[str], limit: int,
                       match_any: bool, address: Optional[str]) -> None:
    """Search the cluster at ROOT; one JSON object per hit, best first."""
    with open_cluster(root, None, address) as cluster:
        try:
            rows = run_search(cluster, mode, query, filter_json, limit, None, match_any, 30)
        except ValueError as e:
            raise CliError(f"invalid search: {_one_line(e)}") from e
    for rank, row in enumerate(rows, 1):
        click.echo(safe_json({
            "rank": rank, "id": row[0], "score": row[1], "title": row[2],
            "metadata": json.loads(row[3]) if row[3] else {}, "snippet": snippet_text(row),
        }))
    if not rows:
        raise NothingFound(f"no hits for '{safe(query)}'")


@cluster_group.command("stats")
@click.argument("root", type=click.Path(file_okay=False))
@click.option("--json", "as_json", is_flag=True)
@ADDRESS
def cluster_stats_cmd(root: str, as_json: bool, address: Optional[str]) -> None:
    """Documents per shard of the cluster at ROOT."""
    with open_cluster(root, None, address) as cluster:
        counts = cluster.shard_counts()
        stats = {"root": cluster.root, "shards": cluster.shards, "documents": sum(counts),
                 "per_shard": {f"shard-{i:02d}": n for i, n in enumerate(counts)}}
    if as_json:
        click.echo(json.dumps(stats))
        return
    click.echo(f"cluster    {safe(stats['root'])}")
    click.echo(f"shards     {stats['shards']}")
    click.echo(f"documents  {stats['documents']}")
    for name, n in stats["per_shard"].items():
        click.echo(f"  {name}  {n}")
