"""Writes the snapshot-loader seed corpus: real snapshot files of small
stores (empty, text only, metadata of every kind, deletions and re-adds),
each in the current layout and downgraded to the legacy V3 layout.

    PYTHONPATH=build/python python3 fuzz/make_seeds.py fuzz/corpus/snapshot_loader
"""
import json
import os
import shutil
import sys
import tempfile

import tarnwick


def stores():
    yield "empty", []
    yield "text", [("add", f"d{i}", f"word{i % 3} shared text {i}", None, None) for i in range(6)]
    meta = [
        {"n": 3, "s": "x", "b": True},
        {"n": -1.5, "arr": ["x", 2.5, True], "nul": None},
        {"big": 9007199254740993, "obj": {"k": 1}, "empty": []},
        {"n": 1e300, "s": "\u0000#bool:true"},
    ]
    ops = [("add", f"m{i}", f"meta doc {i}", f"title {i}", json.dumps(m)) for i, m in enumerate(meta)]
    yield "meta", ops
    yield "churn", ops + [("delete", "m1"), ("add", "m1", "back again", None, '{"n": 7}'),
                          ("delete", "m2")]


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, ops in stores():
        d = tempfile.mkdtemp()
        try:
            t = tarnwick.Tarnwick(d, wal_sync_interval_ms=0)
            for op in ops:
                if op[0] == "add":
                    t.add(op[1], op[2], title=op[3], metadata=op[4])
                else:
                    t.delete(op[1])
            t._test_write_snapshot(os.path.join(d, "snapshot.bin"))
            del t
            shutil.copy(os.path.join(d, "snapshot.bin"), os.path.join(out, f"{name}.current"))
            tarnwick._downgrade_snapshot_to_legacy_v3(d)
            shutil.copy(os.path.join(d, "snapshot.bin"), os.path.join(out, f"{name}.v3"))
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    main(sys.argv[1])
