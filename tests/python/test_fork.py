"""A handle belongs to the process that opened it. In a forked child every
method refuses before it touches a lock or a file, also while a parent
thread held one of the handle's locks at the fork, and the child's exit
writes nothing. A child that opens the store itself works as usual."""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")


def run(script, *args, timeout=120):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        capture_output=True, text=True, timeout=timeout,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    return out.stdout


CHILD_EXIT = r"""
    import os, sys, time
    import tarnwick
    store = sys.argv[1]
    h = tarnwick.Tarnwick(store)  # the default interval: writes are synced later
    h.add("x", "kept until the parent deletes it")
    pid = os.fork()
    if pid == 0:
        time.sleep(0.3)  # never touches the handle
        sys.exit(0)      # a normal exit: the child's copy of the handle is released
    h.delete("x")
    wal = os.path.join(store, "wal.bin")
    before = os.path.getsize(wal)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), before, os.path.getsize(wal))
"""


def test_the_child_exit_writes_nothing(store_path):
    code, before, after = map(int, run(CHILD_EXIT, store_path).split())
    assert code == 0 and after == before
    import tarnwick
    assert tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0).get_content("x") is None


CHILD_USE = r"""
    import os, sys
    import tarnwick
    store = sys.argv[1]
    h = tarnwick.Tarnwick(store)
    h.add("a", "alpha")
    calls = {
        "add": lambda: h.add("b", "beta"),
        "add_batch": lambda: h.add_batch(["c"], ["gamma"]),
        "delete": lambda: h.delete("a"),
        "delete_by_filter": lambda: h.delete_by_filter("{}"),
        "count": h.count,
        "exists": lambda: h.exists("{}"),
        "get_content": lambda: h.get_content("a"),
        "refresh_readonly": h.refresh_readonly,
        "prewarm_delete_path": h.prewarm_delete_path,
        "_debug_fold_stats": h._debug_fold_stats,
    }
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        lines = []
        for name, call in calls.items():
            try:
                call()
                lines.append(f"{name} RETURNED")
            except tarnwick.RecoveryRequiredError as e:
                lines.append(f"{name} REFUSED {'forked child' in str(e)}")
            except BaseException as e:
                lines.append(f"{name} {type(e).__name__} {e}")
        os.write(w, "\n".join(lines).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.waitpid(pid, 0)
    print(data.decode())
    print("PARENT", h.count(), h.get_content("a"))
"""


def test_every_method_refuses_in_the_child(store_path):
    lines = run(CHILD_USE, store_path).splitlines()
    assert lines[-1] == "PARENT 1 alpha"
    for line in lines[:-1]:
        assert line.endswith("REFUSED True"), line
    assert len(lines) == 11


CHILD_WHILE_LOCKED = r"""
    import os, signal, sys, threading
    import tarnwick
    store = sys.argv[1]
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    stop = threading.Event()

    def writer():
        # Holds the handle's locks (process guard, log, index) most of the time.
        n = 0
        while not stop.is_set():
            h.add_batch([f"w{n}-{k}" for k in range(50)], ["busy text " * 20] * 50)
            n += 1

    t = threading.Thread(target=writer)
    t.start()
    results = []
    for attempt in range(20):
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)  # a hang ends the child with SIGALRM
            try:
                h.add("child", "text")
                os._exit(3)
            except tarnwick.RecoveryRequiredError:
                pass
            try:
                h.count()
                os._exit(4)
            except tarnwick.RecoveryRequiredError:
                os._exit(0)
        _, status = os.waitpid(pid, 0)
        results.append(os.waitstatus_to_exitcode(status))
    stop.set()
    t.join()
    print(results)
"""


def test_the_child_refuses_while_a_parent_thread_held_a_lock(store_path):
    results = eval(run(CHILD_WHILE_LOCKED, store_path, timeout=300))
    assert results == [0] * 20


CHILD_OPENS = r"""
    import os, sys
    import tarnwick
    store = sys.argv[1]
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    h.add("parent", "p")
    pid = os.fork()
    if pid == 0:
        own = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
        own.add("child", "c")
        os._exit(0 if own.count() == 2 else 1)
    _, status = os.waitpid(pid, 0)
    h.add("after", "a")  # the parent takes the child's write in
    print(os.waitstatus_to_exitcode(status), h.count(), h.get_content("child"))
"""


def test_a_child_that_opens_the_store_itself_writes_normally(store_path):
    assert run(CHILD_OPENS, store_path).split() == ["0", "3", "c"]
