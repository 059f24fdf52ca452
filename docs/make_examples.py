"""Makes the example files shown in the format pages of this folder.

    PYTHONPATH=build/python python3 docs/make_examples.py [--check]

Builds a tiny store with the tarnwick module (two documents added, one of
them deleted; then a checkpoint; then a vacuum stopped right after its
journal is written), hexdumps each of its files into docs/examples/<file>.hex
and copies each dump into the pages, between the lines
"<!-- example: <file> -->" and "<!-- end example -->".

--check writes nothing: it rebuilds the store and fails when a dump of a file
whose bytes do not depend on time or chance differs from the committed one,
so a change of a file format cannot leave its page behind.
"""
import argparse
import glob
import os
import re
import struct
import sys
import tempfile

import tarnwick

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "examples")

# Files whose bytes are the same on every run (the others hold random store
# identities or wall-clock times).
DETERMINISTIC = ["wal.bin", "docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin",
                 "titles_offsets.bin", "metadata.bin", "meta_offsets.bin", "snapshot.bin",
                 "integrity.bin", ".proc_lock"]
RANDOM = ["store.id", "snapshot.witness", "vacuum.journal"]

# Offset tables are shown by their first three slots.
OFFSET_TABLES = {"ids_offsets.bin", "titles_offsets.bin", "meta_offsets.bin"}


def hexdump(data: bytes, total: int) -> str:
    lines = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        hexes = " ".join(f"{b:02x}" for b in chunk[:8]) + "  " + \
            " ".join(f"{b:02x}" for b in chunk[8:])
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
        lines.append(f"{off:08x}  {hexes:<48}  |{text}|")
    if total > len(data):
        lines.append(f"... ({total} bytes in all; the rest are zero)")
    else:
        lines.append(f"{total:08x}")
    return "\n".join(lines) + "\n"


def live_regions(store_dir: str) -> dict:
    """{data file: length of its committed region}, read from integrity.bin
    (see integrity.md) rather than from the engine."""
    with open(os.path.join(store_dir, "integrity.bin"), "rb") as f:
        data = f.read()
    pos = 16 + 4 + 8 + 4  # header, format version, snapshot digest
    (count,) = struct.unpack_from("<Q", data, pos)
    pos += 8
    regions = {}
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", data, pos)
        name = data[pos + 8:pos + 8 + n].decode()
        pos += 8 + n
        (length,) = struct.unpack_from("<Q", data, pos)
        pos += 12
        regions[name] = length
    return regions


def dump_file(path: str, regions: dict) -> str:
    """The whole file, except that a data file (preallocated, zero past its
    committed region) shows its committed region, an offset table its first
    three slots."""
    with open(path, "rb") as f:
        data = f.read()
    name = os.path.basename(path)
    if name in OFFSET_TABLES:
        shown = data[:24]
    elif name in regions:
        shown = data[:regions[name]]
    else:
        shown = data
    return hexdump(shown, len(data))


def build_store(root: str) -> dict:
    """Makes the example store; returns {file name: hexdump}."""
    dumps = {}
    store_dir = os.path.join(root, "store")
    store = tarnwick.Tarnwick(store_dir, wal_sync_interval_ms=0)
    store.add("a1", "Hello world", title="Greeting", metadata='{"lang":"en"}')
    store.add("b2", "Bonjour le monde")
    store.delete("b2")
    # The log before a checkpoint empties it.
    dumps["wal.bin"] = dump_file(os.path.join(store_dir, "wal.bin"), {})
    store.persist()
    regions = live_regions(store_dir)
    for name in DETERMINISTIC[1:] + ["store.id", "snapshot.witness"]:
        dumps[name] = dump_file(os.path.join(store_dir, name), regions)
    if hasattr(store, "vacuum"):
        # Stop the vacuum right after its first journal write.
        os.environ["TARNWICK_VACUUM_FAIL_STAGE"] = "preparing"
        try:
            store.vacuum()
        except OSError:
            pass
        finally:
            del os.environ["TARNWICK_VACUUM_FAIL_STAGE"]
        journal = os.path.join(store_dir, "vacuum.journal")
        if os.path.exists(journal):
            dumps["vacuum.journal"] = dump_file(journal, {})
    del store
    return dumps


def splice(page: str, dumps: dict) -> str:
    def repl(m):
        name = m.group(1)
        if name not in dumps:
            return m.group(0)
        return f"<!-- example: {name} -->\n```text\n{dumps[name]}```\n<!-- end example -->"
    return re.sub(r"<!-- example: (\S+) -->\n.*?<!-- end example -->", repl, page, flags=re.S)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarnwick-docs-") as root:
        dumps = build_store(root)
    if args.check:
        stale = []
        for name in DETERMINISTIC:
            path = os.path.join(EXAMPLES, name.lstrip(".") + ".hex")
            committed = open(path, encoding="utf-8").read() if os.path.exists(path) else None
            if committed != dumps[name]:
                stale.append(name)
        if stale:
            print("docs/examples are stale for: " + ", ".join(stale) +
                  " (run docs/make_examples.py)", file=sys.stderr)
            return 1
        return 0
    os.makedirs(EXAMPLES, exist_ok=True)
    for name, text in dumps.items():
        with open(os.path.join(EXAMPLES, name.lstrip(".") + ".hex"), "w", encoding="utf-8") as f:
            f.write(text)
    for page in glob.glob(os.path.join(HERE, "*.md")):
        with open(page, encoding="utf-8") as f:
            old = f.read()
        new = splice(old, dumps)
        if new != old:
            with open(page, "w", encoding="utf-8") as f:
                f.write(new)
    print(f"wrote {len(dumps)} dumps to {EXAMPLES}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
