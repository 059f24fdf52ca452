"""A full file system is an OSError at the write that needed the space, never
a signal: the data files' blocks are reserved before the mappings touch
them. The store then reopens (read-only and writable, on the still-full
disk) holding exactly the acknowledged documents.

Mounts a small tmpfs, so it runs only as root (and where mounting works)."""
import os
import subprocess
import sys
import textwrap

import pytest

SIZES = [1, 100, 1000, 4000, 20000, 300000, 3000000]
INTERVALS = [0, None]


@pytest.fixture
def small_fs(tmp_path):
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(mnt)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {r.stderr.strip()}")
    try:
        yield str(mnt)
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def run(script, *args):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
        capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


FILL = r"""
    import sys
    import tarnwick
    store, size, interval = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=None if interval == "None" else int(interval))
    acked = 0
    try:
        for i in range(10**6):
            h.add(f"d{i}", chr(97 + i % 26) * size)
            acked += 1
    except OSError as e:
        print(acked, type(e).__name__, e)
    # A normal exit: a deferred sync is done by the release or the exit hook.
"""

CHECK = r"""
    import sys
    import tarnwick
    store, size, acked, readonly, extra = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        sys.argv[4], int(sys.argv[5])
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0, open_readonly_wal=readonly == "1")
    assert h.count() == acked + extra, (h.count(), acked, extra)
    for i in range(acked):
        assert h.get_content(f"d{i}") == chr(97 + i % 26) * size, i
    assert h.get_content(f"d{acked}") is None
    if readonly == "0":
        try:
            h.add("more", "y" * size)
            print("ADDED")
        except OSError as e:
            print("REFUSED", e)
    else:
        print("READ")
"""


@pytest.mark.parametrize("interval", INTERVALS)
@pytest.mark.parametrize("size", SIZES)
def test_a_full_disk_fails_cleanly_and_reopens(small_fs, size, interval):
    store = os.path.join(small_fs, "store")
    fill = run(FILL, store, size, interval)
    assert fill.returncode == 0, (fill.returncode, fill.stderr)  # -7 would be SIGBUS
    acked, kind, message = fill.stdout.split(" ", 2)
    assert "No space left on device" in message, fill.stdout
    acked = int(acked)
    assert acked > 0 or size >= 3000000
    for readonly in ("1", "0"):
        check = run(CHECK, store, size, acked, readonly, 0)
        assert check.returncode == 0, (readonly, check.returncode, check.stderr)
    # The writable reopen's own write on the full disk either found room or
    # failed cleanly; either way the store reopens with what was acknowledged.
    assert check.stdout.startswith(("ADDED", "REFUSED")), check.stdout
    extra = 1 if check.stdout.startswith("ADDED") else 0
    final = run(CHECK, store, size, acked, "1", extra)
    assert final.returncode == 0, final.stderr
