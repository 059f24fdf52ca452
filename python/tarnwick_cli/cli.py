"""Commands of the `tarnwick` tool.

Exit codes: 0 success; 1 when the command ran but found nothing (a search
without hits, an unknown id, a store that fails verification); 2 for usage
errors and every failure (bad arguments, a bad input line, a store that cannot
be opened or written). A failure is reported as one line on standard error,
"tarnwick: error: <cause>"; results go to standard output.

Text that comes from a store or from the command line (ids, titles,
snippets, metadata, file names, error texts) is printed with its control
characters escaped (C0, DEL and C1, which covers every terminal escape
sequence): a document titled "\\x1b]0;pwned\\x07" shows as that text instead of
retitling the terminal. Only `get` to a pipe or file prints the content
exactly as stored.

Writes run with `wal_sync_interval_ms=0`: when `index` reports a batch as
done it is on stable storage, so an error later in the input never loses it.
"""

from __future__ import annotations

import html
import json
import os
import re
import stat
import sys
import time
from dataclasses import dataclass, field
from typing import IO, Any, Iterator, List, Optional, Sequence, Tuple

import click

import tarnwick

EXIT_OK = 0
EXIT_NOTHING_FOUND = 1
EXIT_ERROR = 2

# The largest count the module takes (an unsigned 64-bit integer).
U64_MAX = 2**64 - 1

# A row returned by the three searches:
# (id, score, title, metadata_json, content or None, highlight or None).
Row = tarnwick.SearchRow


class CliError(Exception):
    """A failure the tool reports as one line on stderr, with exit code 2."""


class NothingFound(Exception):
    """The command ran but found nothing: exit code 1, message on stderr."""


# ------------------------------------------------------------- terminal text

# C0 controls but tab and line feed, DEL, and the C1 controls (U+0080 to
# U+009F; U+009B alone starts a CSI sequence on many terminals).
_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_CONTROL_OR_SPACE = re.compile("[\x00-\x1f\x7f-\x9f]")


def _escape_char(m: "re.Match[str]") -> str:
    return f"\\x{ord(m.group()):02x}"


def safe(text: str) -> str:
    """`text` for a one-line display: every control character, tab and line
    feed included, as a visible \\xNN."""
    return _CONTROL_OR_SPACE.sub(_escape_char, text)


def safe_lines(text: str) -> str:
    """`text` for a multi-line display: tabs and line feeds kept, every other
    control character as a visible \\xNN."""
    return _CONTROL.sub(_escape_char, text)


def safe_json(obj: Any) -> str:
    """JSON text with DEL and the C1 controls escaped too (json.dumps leaves
    them raw when it keeps non-ASCII text)."""
    text = json.dumps(obj, ensure_ascii=False)
    return re.sub("[\x7f-\x9f]", lambda m: f"\\u{ord(m.group()):04x}", text)


def item_record(row: tarnwick.ItemRow) -> dict[str, Any]:
    """A stored document as the JSON Lines record `index` reads back."""
    record: dict[str, Any] = {"id": row.id, "content": row.content}
    if row.title:
        record["title"] = row.title
    metadata = json.loads(row.metadata) if row.metadata else {}
    if metadata:
        record["metadata"] = metadata
    return record


# ---------------------------------------------------------------- store access


def _looks_like_store(path: str) -> bool:
    return any(os.path.exists(os.path.join(path, name))
               for name in (".proc_lock", "wal.bin", "snapshot.bin", "docs.bin"))


def open_store(path: str, *, write: bool, create: bool = False,
               analyzer: Optional[str] = None) -> tarnwick.Tarnwick:
    """Opens the store at `path`. Only `create` lets a missing store be made
    (opening creates one); every other command refuses a path that holds no
    store. Commands that only read open read-only, so they never take the
    writers' lock."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise CliError(f"{path} exists and is not a directory")
    if not create:
        if not os.path.isdir(path):
            raise CliError(f"no store at {path}")
        if not _looks_like_store(path):
            raise CliError(f"{path} is not a Tarnwick store (no .proc_lock, wal.bin, "
                           "snapshot.bin or docs.bin)")
    try:
        if write:
            return tarnwick.Tarnwick(path, wal_sync_interval_ms=0, analyzer=analyzer)
        return tarnwick.Tarnwick(path, open_readonly_wal=True)
    except (OSError, ValueError, RuntimeError) as e:
        raise CliError(f"cannot open store {path}: {_one_line(e)}") from e


def _one_line(e: BaseException) -> str:
    text = str(e) or type(e).__name__
    return safe(" ".join(text.split()))


# ------------------------------------------------------------------- indexing


@dataclass
class Fields:
    id: str = "id"
    content: str = "content"
    title: Optional[str] = "title"
    metadata: Optional[str] = "metadata"


class BadLine(Exception):
    """Line `lineno` is not a document the store takes; `written` documents
    of its batch (those before it) were written."""

    def __init__(self, lineno: int, reason: str, written: int = 0) -> None:
        super().__init__(f"line {lineno}: {reason}")
        self.lineno = lineno
        self.written = written


@dataclass
class Batch:
    linenos: List[int] = field(default_factory=list)
    ids: List[str] = field(default_factory=list)
    contents: List[str] = field(default_factory=list)
    titles: List[Optional[str]] = field(default_factory=list)
    metadatas: List[str] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.ids)


Doc = Tuple[str, str, Optional[str], str]


def parse_line(raw: bytes, lineno: int, fields: Fields) -> Optional[Doc]:
    """One JSON Lines record as (id, content, title, metadata_json), None for
    a blank line; a line that is not a valid document raises BadLine."""
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise BadLine(lineno, f"not UTF-8 (byte {e.start})") from None
    if not line.strip():
        return None
    try:
        obj = json.loads(line)
    except json.JSONDecodeError as e:
        raise BadLine(lineno, f"invalid JSON: {e.msg} at column {e.colno}") from None
    if not isinstance(obj, dict):
        raise BadLine(lineno, "not a JSON object")

    def text(name: str, required: bool) -> Optional[str]:
        value = obj.get(name)
        if value is None:
            if required:
                raise BadLine(lineno, f'missing field "{name}"')
            return None
        if not isinstance(value, str):
            raise BadLine(lineno, f'field "{name}" must be a string, not {type(value).__name__}')
        return value

    doc_id = text(fields.id, True)
    content = text(fields.content, True)
    assert doc_id is not None and content is not None
    if not doc_id:
        raise BadLine(lineno, f'field "{fields.id}" is empty')
    title = text(fields.title, False) if fields.title else None
    metadata = "{}"
    if fields.metadata:
        meta = obj.get(fields.metadata)
        if meta is not None:
            if not isinstance(meta, dict):
                raise BadLine(lineno, f'field "{fields.metadata}" must be a JSON object')
            metadata = json.dumps(meta, ensure_ascii=False, separators=(",", ":"))
    return doc_id, content, title or None, metadata


def count_lines(path: str) -> Optional[int]:
    """Number of lines of a regular file (for the progress bar's total)."""
    if path == "-" or not os.path.isfile(path):
        return None
    n = 0
    last = b"\n"
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            n += chunk.count(b"\n")
            last = chunk[-1:]
    return n + (last != b"\n")


@dataclass
class IndexResult:
    lines: int = 0
    documents: int = 0


def write_batch(store: tarnwick.Tarnwick, batch: Batch) -> None:
    """Writes one batch. The store refuses a batch whose document fails
    validation without writing any of it: the documents are then written one
    at a time so that those before the bad one are kept and the bad one is
    reported with its line number."""
    try:
        store.add_batch(batch.ids, batch.contents, titles=batch.titles, metadatas=batch.metadatas)
        return
    except ValueError:
        pass
    for i, lineno in enumerate(batch.linenos):
        try:
            store.add(batch.ids[i], batch.contents[i], title=batch.titles[i],
                      metadata=batch.metadatas[i])
        except ValueError as e:
            raise BadLine(lineno, _one_line(e), written=i) from None


def index_lines(store: tarnwick.Tarnwick, stream: IO[bytes], fields: Fields, batch_size: int,
                progress: Any, result: IndexResult) -> None:
    """Reads the stream into the store in batches of `batch_size` documents.
    `result` counts what is on stable storage, so it is right even when a bad
    line stops the run."""
    batch = Batch()

    def flush() -> None:
        nonlocal batch
        if not batch:
            return
        try:
            write_batch(store, batch)
        except BadLine as e:
            result.documents += e.written
            progress.update(e.written)
            raise
        except (OSError, RuntimeError) as e:
            raise CliError(f"writing the documents of lines {batch.linenos[0]}-"
                           f"{batch.linenos[-1]} failed: {_one_line(e)}") from e
        result.documents += len(batch)
        progress.update(len(batch))
        batch = Batch()

    for lineno, raw in enumerate(stream, 1):
        result.lines = lineno
        try:
            doc = parse_line(raw, lineno, fields)
        except BadLine:
            # The documents read before the bad line are valid: keep them.
            flush()
            raise
        if doc is None:
            continue
        batch.linenos.append(lineno)
        batch.ids.append(doc[0])
        batch.contents.append(doc[1])
        batch.titles.append(doc[2])
        batch.metadatas.append(doc[3])
        if len(batch) >= batch_size:
            flush()
    flush()


# ---------------------------------------------------------------- search output

_EM = re.compile(r"<em>(.*?)</em>", re.S)
_SPACES = re.compile(r"\s+")


def snippet_parts(highlight: str) -> List[Tuple[str, bool]]:
    """Splits a highlight snippet (HTML-escaped text with matches in
    <em>...</em>) into (plain text, matched) parts."""
    parts: List[Tuple[str, bool]] = []
    pos = 0
    for m in _EM.finditer(highlight):
        if m.start() > pos:
            parts.append((html.unescape(highlight[pos:m.start()]), False))
        parts.append((html.unescape(m.group(1)), True))
        pos = m.end()
    if pos < len(highlight):
        parts.append((html.unescape(highlight[pos:]), False))
    return parts


def snippet_text(row: Row, width: int = 160) -> str:
    if row[5] is not None:
        return "".join(p for p, _ in snippet_parts(row[5]))
    content = " ".join((row[4] or "").split())
    return content if len(content) <= width else content[:width - 3] + "..."


def render_snippet(row: Row, colour: bool) -> str:
    if row[5] is None or not colour:
        return safe(" ".join(snippet_text(row).split()))
    out = []
    for text, matched in snippet_parts(row[5]):
        # Runs of white space become one space; the spaces around a match stay.
        text = safe(_SPACES.sub(" ", text) if not matched else text)
        out.append(click.style(text, fg="yellow", bold=True) if matched else text)
    return "".join(out)


def run_search(store: tarnwick.Tarnwick, mode: str, query: str, filter_json: Optional[str],
               limit: int, fuzzy: Optional[int], match_any: bool, window: int) -> List[Row]:
    common: dict[str, Any] = dict(filter=filter_json, limit=limit, return_content=True,
                                  highlight=True, highlight_window=window)
    if mode == "bm25":
        return store.search_bm25(query, match_any=match_any, **common)
    if mode == "query":
        return store.search_query(query, **common)
    return store.search(query, fuzzy_dist=fuzzy or 0, match_any=match_any, **common)


# ---------------------------------------------------------------- statistics


def store_stats(store: tarnwick.Tarnwick, path: str) -> dict[str, Any]:
    live = store.count()
    # Data files are sparse (space reserved ahead): what they take on disk is
    # their allocated blocks, not their apparent size.
    files, apparent = {}, {}
    for name in sorted(os.listdir(path)):
        st = os.lstat(os.path.join(path, name))
        if stat.S_ISREG(st.st_mode):
            files[name] = st.st_blocks * 512
            apparent[name] = st.st_size
    space = store.space_stats()
    return {
        "path": os.path.abspath(path),
        "documents": live,
        "analyzer": store.analyzer(),
        "deleted": space["deleted_documents"],
        # The live and deleted parts of the content (deleted documents keep
        # their space until a vacuum) and the space amplification they make.
        "live_content_bytes": space["content_bytes"] - space["deleted_content_bytes"],
        "deleted_content_bytes": space["deleted_content_bytes"],
        "space_amplification": space["space_amplification"],
        "auto_vacuum": space["auto_vacuum"] or None,
        "log_bytes": apparent.get("wal.bin", 0),
        "snapshot_bytes": apparent.get("snapshot.bin"),
        "used_bytes": sum(files.values()),
        "files": files,
        "apparent_bytes": apparent,
    }


def _human(n: int) -> str:
    value = float(n)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{int(value)} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{n} B"


# ------------------------------------------------------------------- commands

CONTEXT = dict(help_option_names=["-h", "--help"], max_content_width=100)


@click.group(context_settings=CONTEXT,
             epilog="Exit codes: 0 success, 1 nothing found (no hits, unknown id, failed "
             "verification), 2 usage error or failure.")
@click.version_option(package_name="tarnwick", message="tarnwick %(version)s")
def cli() -> None:
    """Index JSON Lines documents into a Tarnwick store and search them."""


@cli.command("index")
@click.argument("store", type=click.Path(file_okay=False))
@click.argument("file", type=click.Path(dir_okay=False, allow_dash=True))
@click.option("--batch", "batch_size", type=click.IntRange(min=1), default=1000, show_default=True,
              help="Documents per write (each write is one durable log sync).")
@click.option("--id-field", default="id", show_default=True)
@click.option("--content-field", default="content", show_default=True)
@click.option("--title-field", default="title", show_default=True,
              help='Empty string: no titles.')
@click.option("--metadata-field", default="metadata", show_default=True,
              help="Field holding a JSON object; empty string: no metadata.")
@click.option("--progress/--no-progress", default=None,
              help="Progress bar on stderr (default: when stderr is a terminal).")
@click.option("--analyzer", default=None, metavar="NAME",
              help="Language analysis of a new store, fixed for its life: english, french, "
              "german, spanish, russian, portuguese, italian, dutch, swedish (':nostop' keeps "
              "stop words), 'cjk' or LANGUAGE+cjk for CJK bigrams, 'standard' for none. "
              "Default: the store's own.")
def index_cmd(store: str, file: str, batch_size: int, id_field: str, content_field: str,
              title_field: str, metadata_field: str, progress: Optional[bool],
              analyzer: Optional[str]) -> None:
    """Add the documents of FILE (JSON Lines, '-' for stdin) to STORE.

    Each line is an object like {"id": ..., "content": ..., "title": ..., "metadata": {...}}.
    An id that is already in the store is left as it is. A bad line stops the run with its
    line number; the documents before it stay in the store."""
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    fields = Fields(id_field, content_field, title_field or None, metadata_field or None)
    stream: IO[bytes]
    try:
        stream = sys.stdin.buffer if file == "-" else open(file, "rb")
    except OSError as e:
        raise CliError(f"cannot read {file}: {e.strerror or e}") from e
    total = count_lines(file)
    handle = open_store(store, write=True, create=True, analyzer=analyzer)
    before = handle.count()
    result = IndexResult()
    start = time.monotonic()
    bar = tqdm(total=total, unit=" docs", unit_scale=True, dynamic_ncols=True,
               disable=(not sys.stderr.isatty()) if progress is None else not progress,
               file=sys.stderr, desc="indexing")
    try:
        with stream:
            index_lines(handle, stream, fields, batch_size, bar, result)
    except BadLine as e:
        bar.close()
        raise CliError(f"{file}: {e}; {result.documents} document(s) before it were written "
                       f"and stay in the store") from e
    except KeyboardInterrupt:
        bar.close()
        raise CliError(f"interrupted at line {result.lines}; {result.documents} document(s) "
                       f"before it were written") from None
    bar.close()
    elapsed = max(time.monotonic() - start, 1e-9)
    after = handle.count()
    # A checkpoint now: otherwise every later open replays the whole log.
    handle.persist()
    handle.close()
    click.echo(f"read {result.documents} document(s) from {safe(file)} in {elapsed:.1f} s "
               f"({result.documents / elapsed:,.0f} docs/s); {after - before} new, "
               f"the store holds {after}; checkpointed")


@cli.command("search")
@click.argument("store", type=click.Path(file_okay=False))
@click.argument("query")
@click.option("--mode", type=click.Choice(["bm25", "query", "plain"]), default="bm25",
              show_default=True,
              help="bm25: ranked words and phrases; query: boolean language "
              "(+must -not \"phrase\" title:word word^2 OR); plain: matched-word counts.")
@click.option("--filter", "filter_json", metavar="JSON",
              help='Metadata filter, e.g. \'{"pos": "noun"}\'.')
@click.option("--limit", type=click.IntRange(min=1, max=U64_MAX), default=10, show_default=True)
@click.option("--fuzzy", type=click.IntRange(min=0, max=U64_MAX), default=None,
              help="Edit distance for fuzzy word matching (plain mode only).")
@click.option("--any", "match_any", is_flag=True,
              help="bm25/plain: a document needs only one of the words.")
@click.option("--window", type=click.IntRange(min=1, max=U64_MAX), default=30, show_default=True,
              help="Snippet length in words.")
@click.option("--json", "as_json", is_flag=True, help="One JSON object per hit.")
def search_cmd(store: str, query: str, mode: str, filter_json: Optional[str], limit: int,
               fuzzy: Optional[int], match_any: bool, window: int, as_json: bool) -> None:
    """Search STORE for QUERY; print the hits best first. Exit code 1 when nothing matches."""
    if fuzzy is not None and mode != "plain":
        raise click.UsageError("--fuzzy needs --mode plain")
    if match_any and mode == "query":
        raise click.UsageError("--any does not apply to --mode query (use OR)")
    if filter_json is not None:
        try:
            parsed = json.loads(filter_json)
        except json.JSONDecodeError as e:
            raise click.BadParameter(f"not JSON: {e.msg}", param_hint="--filter") from None
        if not isinstance(parsed, dict):
            raise click.BadParameter("must be a JSON object", param_hint="--filter")
    handle = open_store(store, write=False)
    try:
        rows = run_search(handle, mode, query, filter_json, limit, fuzzy, match_any, window)
    except ValueError as e:
        raise CliError(f"invalid search: {_one_line(e)}") from e
    if as_json:
        for rank, row in enumerate(rows, 1):
            click.echo(safe_json({
                "rank": rank, "id": row[0], "score": row[1], "title": row[2],
                "metadata": json.loads(row[3]) if row[3] else {},
                "snippet": snippet_text(row), "highlight": row[5],
            }))
    else:
        colour = sys.stdout.isatty() and "NO_COLOR" not in os.environ
        for rank, row in enumerate(rows, 1):
            score = f"{row[1]:8.3f}"
            doc_id, doc_title = safe(row[0]), safe(row[2])
            head = (click.style(score, fg="green") + "  " + click.style(doc_id, fg="cyan")
                    if colour else f"{score}  {doc_id}")
            title = f"  {click.style(doc_title, bold=True) if colour else doc_title}" if row[2] else ""
            click.echo(f"{rank:3d}. {head}{title}", color=colour)
            snippet = render_snippet(row, colour)
            if snippet:
                click.echo(f"      {snippet}", color=colour)
    if not rows:
        raise NothingFound(f"no hits for '{safe(query)}'")


@cli.command("get")
@click.argument("store", type=click.Path(file_okay=False))
@click.argument("doc_id", metavar="ID")
@click.option("--json", "as_json", is_flag=True,
              help='Print the whole document: {"id", "content", "title", "metadata"}.')
def get_cmd(store: str, doc_id: str, as_json: bool) -> None:
    """Print the content of document ID. Exit code 1 when there is none."""
    handle = open_store(store, write=False)
    if as_json:
        rows = handle.retrieve_items({"id": doc_id})
        if not rows:
            raise NothingFound(f"no document with id '{safe(doc_id)}'")
        click.echo(safe_json(item_record(rows[0])))
        return
    content = handle.get_content(doc_id)
    if content is None:
        raise NothingFound(f"no document with id '{safe(doc_id)}'")
    if sys.stdout.isatty():
        click.echo(safe_lines(content))
    else:
        click.echo(content, color=True)  # to a pipe or file: exactly as stored


@cli.command("stats")
@click.argument("store", type=click.Path(file_okay=False))
@click.option("--json", "as_json", is_flag=True)
def stats_cmd(store: str, as_json: bool) -> None:
    """Documents, deleted documents awaiting a vacuum, the log and the files of STORE."""
    stats = store_stats(open_store(store, write=False), store)
    if as_json:
        click.echo(json.dumps(stats))
        return
    click.echo(f"store      {safe(stats['path'])}")
    click.echo(f"documents  {stats['documents']}")
    click.echo(f"analyzer   {stats['analyzer']}")
    click.echo(f"deleted    {stats['deleted']} (space a vacuum reclaims)")
    ratio = stats["auto_vacuum"]
    when = (f"automatic vacuum at {ratio:g}x" if ratio
            else "automatic vacuum off")
    click.echo(f"content    {_human(stats['live_content_bytes'])} live, "
               f"{_human(stats['deleted_content_bytes'])} deleted: "
               f"{stats['space_amplification']:.2f}x the live part ({when})")
    click.echo(f"log        {_human(stats['log_bytes'])} in wal.bin (replayed at open; "
               "persist empties it)")
    click.echo(f"disk       {_human(stats['used_bytes'])} used")
    click.echo("files (bytes used on disk)")
    for name, size in stats["files"].items():
        click.echo(f"  {safe(name):<22} {size:>14,d}  {_human(size)}")


@cli.command("verify")
@click.argument("store", type=click.Path(file_okay=False))
@click.option("--flush", is_flag=True, help="Checkpoint first, then verify the new files.")
@click.option("--json", "as_json", is_flag=True, help="Print the whole report.")
def verify_cmd(store: str, flush: bool, as_json: bool) -> None:
    """Check the files of STORE against their checksums. Exit code 1 on damage."""
    report = open_store(store, write=flush).verify_integrity(flush=flush)
    if as_json:
        click.echo(json.dumps(report))  # ASCII: every control character escaped
    elif report["ok"]:
        what = "verified" if report["verified"] else "nothing to verify (no checkpoint yet)"
        click.echo(f"ok: {what}; {len(report['files'])} file(s)")
    if not report["ok"]:
        raise NothingFound("verification failed: " + "; ".join(map(safe, report["errors"])))


@cli.command("persist")
@click.argument("store", type=click.Path(file_okay=False))
def persist_cmd(store: str) -> None:
    """Checkpoint STORE: write the index to snapshot.bin and empty the log."""
    open_store(store, write=True).persist()
    size = os.path.getsize(os.path.join(store, "snapshot.bin"))
    click.echo(f"checkpointed: snapshot.bin {_human(size)}, wal.bin emptied")


@cli.command("vacuum")
@click.argument("store", type=click.Path(file_okay=False))
def vacuum_cmd(store: str) -> None:
    """Compact STORE: rewrite its files without the deleted documents."""
    handle = open_store(store, write=True)
    vacuum = getattr(handle, "vacuum", None)
    if vacuum is None:
        raise CliError("this build of the tarnwick module has no vacuum")
    if vacuum():
        click.echo(f"compacted: {handle.count()} document(s) kept")
    else:
        click.echo("nothing to compact (no deleted documents, or a read transaction is open)")


# The commands on a sharded collection (`tarnwick cluster ...`), kept beside.
from tarnwick_cli.cluster_cmds import cluster_group  # noqa: E402

cli.add_command(cluster_group)
@cli.command("delete")
@click.argument("store", type=click.Path(file_okay=False))
@click.argument("doc_ids", metavar="[ID]...", nargs=-1)
@click.option("--filter", "filter_json", metavar="JSON",
              help="Delete every document this metadata filter selects.")
def delete_cmd(store: str, doc_ids: Tuple[str, ...], filter_json: Optional[str]) -> None:
    """Delete documents of STORE by ID, or by --filter. Exit code 1 when none was there."""
    if bool(doc_ids) == (filter_json is not None):
        raise click.UsageError("give either IDs or --filter")
    handle = open_store(store, write=True)
    before = handle.count()
    try:
        if filter_json is not None:
            handle.delete_by_filter(filter_json)
        else:
            handle.delete_batch(list(doc_ids))
    except ValueError as e:
        raise CliError(f"cannot delete: {_one_line(e)}") from e
    deleted = before - handle.count()
    handle.close()
    click.echo(f"deleted {deleted} document(s)")
    if deleted == 0:
        raise NothingFound("no such document")


@cli.command("export")
@click.argument("store", type=click.Path(file_okay=False))
@click.argument("file", type=click.Path(dir_okay=False, allow_dash=True), default="-")
@click.option("--filter", "filter_json", metavar="JSON", help="Export only these documents.")
def export_cmd(store: str, file: str, filter_json: Optional[str]) -> None:
    """Write the documents of STORE as JSON Lines to FILE (default stdout), in the
    format `index` reads: {"id", "content", "title", "metadata"} per line."""
    handle = open_store(store, write=False)
    try:
        rows = handle.retrieve_items(filter_json or "{}")
    except ValueError as e:
        raise CliError(f"cannot export: {_one_line(e)}") from e
    out: IO[str]
    try:
        out = sys.stdout if file == "-" else open(file, "x", encoding="utf-8")
    except OSError as e:
        raise CliError(f"cannot write {file}: {e.strerror or e}") from e
    try:
        for row in rows:
            # ensure_ascii: the file may go to a terminal; nothing raw from a store.
            out.write(json.dumps(item_record(row)) + "\n")
    finally:
        if out is not sys.stdout:
            out.close()
    if file != "-":
        click.echo(f"exported {len(rows)} document(s) to {safe(file)}")


@cli.command("replace")
@click.argument("store", type=click.Path(file_okay=False))
@click.argument("file", type=click.Path(dir_okay=False, allow_dash=True))
def replace_cmd(store: str, file: str) -> None:
    """Replace (or add) the documents of FILE (JSON Lines as for `index`) in STORE:
    each replaces the document of its id in one step."""
    fields = Fields()
    handle = open_store(store, write=True)
    count = 0
    try:
        stream = sys.stdin.buffer if file == "-" else open(file, "rb")
    except OSError as e:
        raise CliError(f"cannot read {file}: {e.strerror or e}") from e
    with stream:
        for lineno, raw in enumerate(stream, 1):
            try:
                doc = parse_line(raw, lineno, fields)
                if doc is None:
                    continue
                handle.replace(doc[0], doc[1], title=doc[2], metadata=doc[3])
            except BadLine as e:
                raise CliError(f"{file}: {e}; {count} document(s) before it were replaced") from e
            except ValueError as e:
                raise CliError(f"{file}: line {lineno}: {_one_line(e)}; {count} document(s) "
                               "before it were replaced") from e
            count += 1
    handle.close()
    click.echo(f"replaced {count} document(s)")


# --------------------------------------------------------------------- entry

# click 8.2+ raises this for a bare `tarnwick`; older versions print the help.
_NO_ARGS_IS_HELP: Any = getattr(click.exceptions, "NoArgsIsHelpError", ())


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the tool; returns the exit code (the console script exits with it)."""
    try:
        rv = cli.main(args=list(argv) if argv is not None else None, prog_name="tarnwick",
                      standalone_mode=False)
        return rv if isinstance(rv, int) else EXIT_OK
    except _NO_ARGS_IS_HELP as e:
        click.echo(e.ctx.get_help() if e.ctx else str(e), err=True)
        return EXIT_ERROR
    except click.UsageError as e:
        hint = f" (see: tarnwick {e.ctx.command.name} --help)" if e.ctx and e.ctx.command.name \
            and e.ctx.command.name != "cli" else " (see: tarnwick --help)"
        click.echo(f"tarnwick: usage error: {safe(' '.join(e.format_message().split()))}{hint}",
                   err=True)
        return EXIT_ERROR
    except click.exceptions.Exit as e:
        return e.exit_code
    except click.Abort:
        click.echo("tarnwick: error: aborted", err=True)
        return EXIT_ERROR
    except NothingFound as e:
        click.echo(f"tarnwick: {_one_line(e)}", err=True)
        return EXIT_NOTHING_FOUND
    except CliError as e:
        click.echo(f"tarnwick: error: {_one_line(e)}", err=True)
        return EXIT_ERROR
    except KeyboardInterrupt:
        click.echo("tarnwick: error: interrupted", err=True)
        return 130
    except Exception as e:  # noqa: BLE001 - one line and exit 2, never a traceback
        click.echo(f"tarnwick: error: {type(e).__name__}: {_one_line(e)}", err=True)
        return EXIT_ERROR


def console_main() -> None:
    sys.exit(main())
