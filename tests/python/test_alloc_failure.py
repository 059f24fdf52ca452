"""An allocation failure never escapes as a C++ exception (which would abort
the interpreter): it is a MemoryError, the log keeps no record of the failed
write, and the handle keeps working. Each case runs in a child process with
the test hook TARNWICK_TEST_FAIL_ALLOC armed for one arrival at one place,
or with a real address-space limit."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = r"""
    import json, os, sys
    import tarnwick
    store, method = sys.argv[1], sys.argv[2]
    wal = os.path.join(store, "wal.bin")
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    h.add("a", "first words", None, '{"g": 1}')
    h.add("b", "second words", None, '{"g": 2}')
    before = os.path.getsize(wal)
    try:
        if method == "add":
            h.add("c", "third words", None, '{"g": 1}')
        elif method == "add_batch":
            h.add_batch(["c", "d"], ["third words", "fourth words"], None, ['{"g": 1}'] * 2)
        else:  # wide: enough distinct terms in both fields to apply them on two threads
            n = 600
            h.add_batch(["c"] + [f"w{i}" for i in range(1, n)],
                        [f"body{i} words" for i in range(n)], [f"title{i}" for i in range(n)],
                        ['{"g": 1}'] * n)
        outcome = "ok"
    except MemoryError as e:
        outcome = "MemoryError"
    after = os.path.getsize(wal)
    views = [h.count(), h.get_content("c"), h.exists('{"g": 1}')]
    h.add("e", "fifth words")  # the handle keeps working
    views.append(h.count())
    del h
    again = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    print(json.dumps({"outcome": outcome, "before": before, "after": after, "views": views,
                      "reopened": [again.count(), again.get_content("c"), again.get_content("e")]}))
"""

# (hook, method): each add of the setup passes each place once (one content
# field, no title), so arrival 3 is the write under test.
CASES = [
    ("convert:3", "add"),
    ("convert:3", "add_batch"),
    ("count:3", "add"),        # counted under the index lock, after the log sync
    ("count:3", "add_batch"),  # counted while the log sync waits for the disk
    ("postings:3", "add"),     # appended after the document was inserted
    ("postings:3", "add_batch"),
    # The body's and the title's terms are applied at once on two threads;
    # arrivals 3 and 4 are theirs, in either order: one fails on the helper.
    ("postings:3", "wide_batch"),
    ("postings:4", "wide_batch"),
]


@pytest.mark.parametrize("hook,method", CASES)
def test_an_allocation_failure_is_a_memory_error_and_leaves_no_record(store_path, hook, method):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SCRIPT), store_path, method],
        capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TARNWICK_TEST_FAIL_ALLOC=hook))
    assert out.returncode == 0, out.stderr  # -6 would be the abort of an escaped bad_alloc
    r = json.loads(out.stdout)
    assert r["outcome"] == "MemoryError"
    assert r["after"] == r["before"]
    # The failed write is not visible, not even in part (the filter reads the
    # metadata index the insertion had begun to fill).
    assert r["views"] == [2, None, True, 3]
    assert r["reopened"] == [3, None, "fifth words"]


LIMITED = r"""
    import json, os, resource, sys
    store, limit_mib, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    import tarnwick
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    h.add("small", "fits")
    resource.setrlimit(resource.RLIMIT_AS, (limit_mib << 20, resource.RLIM_INFINITY))
    ok = failed = 0
    for i in range(3):
        try:
            content = "y" * size
            h.add(f"b{i}", content)
            ok += 1
        except MemoryError:
            failed += 1
        except OSError as e:  # a data-file mapping that could not grow
            assert "Cannot allocate memory" in str(e), e
            failed += 1
        content = None
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    count = h.count()
    del h
    again = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    print(json.dumps({"ok": ok, "failed": failed, "count": count, "reopened": again.count()}))
"""


# AddressSanitizer reserves terabytes of shadow address space at start-up: an
# address-space limit of a few hundred MiB is meaningless under it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address-space limits do not apply under AddressSanitizer")
@pytest.mark.parametrize("size", [40_000_000, 95_000_000])
def test_an_address_space_limit_never_aborts(store_path, size):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LIMITED), store_path, "400", str(size)],
        capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    r = json.loads(out.stdout)
    assert r["ok"] + r["failed"] == 3
    # Only the acknowledged writes are in the store, in memory and on disk.
    assert r["count"] == r["reopened"] == 1 + r["ok"]
