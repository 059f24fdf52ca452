"""Edges of opening and releasing a handle: a path with a NUL is refused
before anything is created, and a normal interpreter exit keeps every
acknowledged write even while a thread still holds an open handle."""
import os
import subprocess
import sys
import textwrap
import threading
import time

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


# ------------------------------------------------------- waits without the GIL

LOCK_HOLDER = r"""
import fcntl, os, sys
fd = os.open(os.path.join(sys.argv[1], ".proc_lock"), os.O_RDWR)
fcntl.flock(fd, fcntl.LOCK_EX)
print("locked", flush=True)
sys.stdin.read()  # until the test closes the pipe
"""


@pytest.fixture
def locked_store(store_path):
    """A store (with a document) whose process lock another process holds."""
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0, proc_lock_timeout_ms=1500)
    s.add("a", "alpha", metadata='{"k": 1}')
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, store_path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        yield s
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def ticks_while(call):
    """Runs `call` (expected to time out on the process lock) while a Python
    thread counts; returns the count. A call that waits with the GIL held
    lets the thread run at most a step or two."""
    ticks = 0
    stop = threading.Event()

    def counter():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.005)

    t = threading.Thread(target=counter)
    t.start()
    time.sleep(0.05)
    start = ticks
    try:
        with pytest.raises(TimeoutError):
            call()
    finally:
        stop.set()
        t.join()
    return ticks - start


@pytest.mark.parametrize(
    "method",
    [
        lambda s, path: tarnwick.Tarnwick(path, proc_lock_timeout_ms=1500),
        lambda s, path: s.prewarm_delete_path(),
        lambda s, path: s.add("b", "beta"),
    ],
    ids=["open", "prewarm_delete_path", "add"],
)
def test_lock_waits_let_other_threads_run(locked_store, store_path, method):
    # Reads take no process lock (test_process_lock.py shows them going on
    # under a peer's write lock); these calls wait for it.
    # 1.5 s of waiting: a thread sleeping 5 ms per step gets well over 50
    # steps in when the wait gives up the GIL.
    assert ticks_while(lambda: method(locked_store, store_path)) > 50
