"""Edges of opening and releasing a handle: a path with a NUL is refused
before anything is created, and a normal interpreter exit keeps every
acknowledged write even while a thread still holds an open handle."""
import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick


@pytest.mark.parametrize("name", ["a\0b", "\0", "store\0/../x"])
def test_a_path_with_nul_is_refused_and_creates_nothing(tmp_path, name):
    with pytest.raises(ValueError, match="embedded null byte"):
        tarnwick.Tarnwick(str(tmp_path / name))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("interval", [2**63, 2**64 - 1])
def test_a_huge_sync_interval_still_opens_and_writes(store_path, interval):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=interval, proc_lock_timeout_ms=interval)
    s.add("a", "alpha")
    assert s.count() == 1


EXIT_WITH_OPEN_HANDLE = r"""
    import sys, threading, time
    import tarnwick
    h = tarnwick.Tarnwick(sys.argv[1], wal_sync_interval_ms=int(sys.argv[2]))

    def holder(handle):  # keeps the handle alive past the end of the program
        time.sleep(3600)

    threading.Thread(target=holder, args=(h,), daemon=True).start()
    h.add("a", "alpha")
    h.add("b", "beta")
    sys.exit(0)
"""


@pytest.mark.parametrize("interval", [250, 3600000])
def test_a_normal_exit_keeps_writes_of_a_handle_still_held(store_path, interval):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(EXIT_WITH_OPEN_HANDLE), store_path, str(interval)],
        capture_output=True, text=True, timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    assert s.count() == 2 and s.get_content("b") == "beta"
