"""Writes the seed corpora of the fuzz targets from real files: small stores
are built through the Python module and the files each target reads are
copied out of them.

    PYTHONPATH=build/python python3 fuzz/make_seeds.py [fuzz/corpus [GROUP...]]

GROUP (default: all three) is "stores", "texts" or "vacuum": the seeds of one
group can be rewritten without touching the others.

Targets and their seeds:
  snapshot_loader      snapshot.bin of each store, current layout and legacy V3
  wal_replay           wal.bin of each store left uncheckpointed (adds with
                       titles, metadata and skip_index, deletes, re-adds);
                       the "legacy-*" seeds, logs written before write groups
                       and log-start records existed, are kept as they are
  integrity_manifest   integrity.bin of each checkpointed store
  witness              store.id, snapshot.witness, integrity.bin, snapshot.bin
                       of each checkpointed store, in the multi-file form of
                       fuzz/fuzz_support.h
  filter               filter texts of every operator and shape
  tokenizer_highlight  a parameter byte, a document text, NUL, a query text
  vacuum_journal       vacuum.journal of a store stopped at each vacuum failpoint
                       (TARNWICK_VACUUM_FAIL_STAGE, in a child process), with
                       the layout flags of fuzz/vacuum_journal_fuzz.cc read from
                       the directory the stop left; each also without its
                       intent and temporaries, and the same journal re-spelled
The query parser's seeds are hand-written and left alone.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import tarnwick

# Keep in step with kFileSeparator in fuzz/fuzz_support.h.
FILE_SEPARATOR = b"\n--TWFUZZ-FILE--\n"


def stores():
    yield "empty", []
    yield "text", [("add", f"d{i}", f"word{i % 3} shared text {i}", None, None, None)
                   for i in range(6)]
    meta = [
        {"n": 3, "s": "x", "b": True},
        {"n": -1.5, "arr": ["x", 2.5, True], "nul": None},
        {"big": 9007199254740993, "obj": {"k": 1}, "empty": []},
        {"n": 1e300, "s": "\u0000#bool:true"},
    ]
    ops = [("add", f"m{i}", f"meta doc {i}", f"title {i}", json.dumps(m), None)
           for i, m in enumerate(meta)]
    yield "meta", ops
    yield "churn", ops + [("delete", "m1"), ("add", "m1", "back again", None, '{"n": 7}', None),
                          ("delete", "m2")]
    yield "unicode", [("add", "u\u00e9", "Caf\u00e9 na\u00efve \u0130stanbul \u03a3\u03c3 "
                       "<b>bold</b> v1.2-beta x/y", "\u65e5\u672c\u8a9e",
                       '{"k": "\u00e9t\u00e9", "skip": "not indexed"}', ["skip"]),
                      ("add", "u2", "second", None, None, ["other"])]


def build(ops, path, persist):
    t = tarnwick.Tarnwick(path, wal_sync_interval_ms=0, auto_persist_wal=False)
    if persist:
        # Half before the checkpoint, half after: the log holds only the rest.
        for op in ops[: len(ops) // 2]:
            apply(t, op)
        t.persist()
        for op in ops[len(ops) // 2:]:
            apply(t, op)
        t.persist()
    else:
        for op in ops:
            apply(t, op)
    return t


def apply(t, op):
    if op[0] == "add":
        t.add(op[1], op[2], title=op[3], metadata=op[4], skip_index=op[5])
    else:
        t.delete(op[1])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(out, target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


def store_seeds(out):
    for name, ops in stores():
        d = tempfile.mkdtemp()
        try:
            t = build(ops, os.path.join(d, "log"), persist=False)
            write(out, "wal_replay", name, read(os.path.join(d, "log", "wal.bin")))
            t._test_write_snapshot(os.path.join(d, "log", "snapshot.bin"))
            del t
            base = os.path.join(d, "log")
            write(out, "snapshot_loader", f"{name}.current", read(os.path.join(base, "snapshot.bin")))
            tarnwick._downgrade_snapshot_to_legacy_v3(base)
            write(out, "snapshot_loader", f"{name}.v3", read(os.path.join(base, "snapshot.bin")))

            base = os.path.join(d, "ckpt")
            t = build(ops, base, persist=True)
            del t
            files = [read(os.path.join(base, f)) for f in
                     ("store.id", "snapshot.witness", "integrity.bin", "snapshot.bin")]
            write(out, "integrity_manifest", name, files[2])
            write(out, "witness", name, FILE_SEPARATOR.join(files))
            # The same store without its snapshot, and with nothing but an identity.
            write(out, "witness", f"{name}.nosnap", FILE_SEPARATOR.join(files[:3]))
            write(out, "witness", f"{name}.idonly", files[0])
        finally:
            shutil.rmtree(d)


FILTERS = [
    {}, {"n": 3}, {"s": "a"}, {"b": True}, {"nul": None}, {"id": "doc2"}, {"_id": "doc5"},
    {"n": {"$gt": 1, "$lte": 100}}, {"n": {"$gte": -3, "$lt": 2.5}}, {"s": {"$ne": "a"}},
    {"s": {"$in": ["a", "b", None]}}, {"n": {"$nin": [1, 2.5]}}, {"n": {"$in": 1}},
    {"b": {"$exists": True}}, {"only": {"$exists": False}}, {"n": {"$not": {"$gt": 2}}},
    {"$and": [{"s": "a"}, {"n": {"$lt": 5}}]}, {"$or": [{"b": False}, {"tags": "x"}]},
    {"$not": {"s": "a"}}, {"tags": ["x", "y"]}, {"obj": {"k": 1}}, {"arr": 1},
    {"n": 9007199254740993}, {"n": 1.0}, {"n": -0.0}, {"n": {"$eq": 1e300}},
    {"$and": [{"$or": [{"n": 1}, {"n": 2.5}]}, {"$not": {"b": None}}]},
    {"id": {"$in": ["doc1", "doc9"]}}, {"s": "\u00e9t\u00e9"}, {"only": "7"},
]

TOKEN_SEEDS = [
    (0, "The quick brown fox jumps over the lazy dog", "quick dog"),
    (1, "Caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u0130stanbul \u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
     "cafe resume"),
    (2, "<p>Tags <b>removed</b> &amp; escaped \"quotes\" 'too' a<b</p>", "tags escaped"),
    (4 * 3, "version v1.2.3 and x-ray and a/b/c 3.14-15 e.g.", "v123 xray"),
    (4 * 31 + 1, "word " * 40 + "target " + "word " * 40, "target"),
    (2, "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0 \ud55c\uad6d\uc5b4 \u0627\u0644\u0639\u0631\u0628\u064a\u0629",
     "\u65e5\u672c\u8a9e"),
    (1, "colour color colr", "color"),
    (0, "\u00a0nbsp\u3000ideographic\u2003em-space", "nbsp"),
]


def text_seeds(out):
    for i, f in enumerate(FILTERS):
        write(out, "filter", f"seed_{i:02d}", json.dumps(f, ensure_ascii=i % 2 == 0).encode())
    for i, (param, content, query) in enumerate(TOKEN_SEEDS):
        data = bytes([param]) + content.encode() + b"\0" + query.encode()
        write(out, "tokenizer_highlight", f"seed_{i:02d}", data)
    # Invalid UTF-8 and a lone surrogate's encoding.
    write(out, "tokenizer_highlight", "seed_bad_utf8", b"\x00ab\xff\xfecd \xed\xa0\x80 ef\x00cd")


VACUUM_STAGES = ["preparing", "replacing-files", "post-slot-compaction", "post-intent-write",
                 "post-file-replace", "commit-ready", "snapshot-temp-written",
                 "snapshot-replaced", "wal-reset"]

# Keep in step with the flag layout of fuzz/vacuum_journal_fuzz.cc.
VAC_FILES = ["docs.bin", "ids.bin", "ids_offsets.bin", "titles.bin", "titles_offsets.bin",
             "metadata.bin", "meta_offsets.bin"]
TEMPS = ["snapshot.bin.tmp", "vacuum_dummy.tmp", "vacuum.tmp", "vacuum.intent.tmp"]

# Vacuums the store at argv[1] and stops dead wherever the failpoint fires,
# leaving the directory as a crash there would.
VACUUM_CHILD = r"""
import os, sys, tarnwick
h = tarnwick.Tarnwick(sys.argv[1])
try:
    h.vacuum()
except Exception:
    pass
sys.stdout.flush()
os._exit(0)
"""


def layout_flags(path):
    names = set(os.listdir(path))
    f0 = 0
    f0 |= 0 if "vacuum.journal" in names else 1
    f0 |= 2 if "vacuum.intent.v2" in names else 0
    f0 |= 4 if "vacuum.intent" in names else 0
    f0 |= 0 if "wal.bin" in names else 8
    f0 |= 0 if "snapshot.bin" in names else 16
    f1 = sum(1 << i for i, n in enumerate(VAC_FILES) if n + ".vac" in names)
    f1 |= 128 if "snapshot.bin.vac" in names else 0
    f2 = sum(1 << i for i, n in enumerate(TEMPS) if n in names)
    return bytes([f0, f1, f2])


def vacuum_seeds(out):
    for mode in ("rewrite", "inplace"):
        for stage in VACUUM_STAGES:
            d = tempfile.mkdtemp()
            try:
                path = os.path.join(d, "s")
                t = tarnwick.Tarnwick(path)
                t.add_batch([f"d{i}" for i in range(30)], [f"alpha beta {i}" for i in range(30)],
                            metadatas=[json.dumps({"n": i}) for i in range(30)])
                t.persist()
                for i in range(0, 30, 4):
                    t.delete(f"d{i}")
                del t
                env = dict(os.environ, TARNWICK_VACUUM_FAIL_STAGE=stage,
                           PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
                if mode == "inplace":
                    env["TARNWICK_VACUUM_IN_PLACE"] = "1"
                subprocess.run([sys.executable, "-c", VACUUM_CHILD, path], env=env, check=True,
                               timeout=120)
                journal = read(os.path.join(path, "vacuum.journal"))
                flags = layout_flags(path)
                name = f"{mode}.{stage}"
                write(out, "vacuum_journal", name, journal + FILE_SEPARATOR + flags)
                # The bare journal: no intent, no temporaries, no ".vac" files.
                write(out, "vacuum_journal", f"{name}.bare", journal)
                if mode == "rewrite":
                    # The same content spelled differently: members reordered,
                    # white space, an unknown member.
                    obj = json.loads(journal)
                    respelled = json.dumps(dict(reversed(list(obj.items())), extra=[1, "x"]),
                                           indent=1).encode()
                    write(out, "vacuum_journal", f"{name}.respelled",
                          respelled + FILE_SEPARATOR + flags)
            finally:
                shutil.rmtree(d)
    # An intent without a journal, and extra names for the ".vac" scan.
    write(out, "vacuum_journal", "intent_only", FILE_SEPARATOR + bytes([1 | 2 | 4, 0xff, 0x0f]))
    write(out, "vacuum_journal", "extra_names",
          b"{}" + FILE_SEPARATOR + bytes([64 | 128, 0x81, 0]) + FILE_SEPARATOR +
          FILE_SEPARATOR.join([b"x.vac", b".vac", b"..vac", b"y.vac.tmp", b"../x.vac",
                               b"vacuum.journal", b"wal.bin.vac"]))


GROUPS = {"stores": store_seeds, "texts": text_seeds, "vacuum": vacuum_seeds}


def main(out, groups):
    for group in groups or GROUPS:
        GROUPS[group](out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"),
         sys.argv[2:])
