"""The cross-process lock on <store>/.proc_lock, seen from several processes.

Other processes hold the lock either with a plain fcntl.flock on the lock file
(a helper process that waits until told to let go) or by running a Tarnwick
handle of their own.
"""
import contextlib
import fcntl
import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick

MODULE_DIR = os.path.dirname(tarnwick.__file__)

# Takes a flock on argv[1] ("ex" or "sh" in argv[2]), reports it on stdout and
# holds it until its stdin is closed.
HOLDER = textwrap.dedent(
    """
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == "ex" else fcntl.LOCK_SH)
    print("locked", flush=True)
    sys.stdin.read()
    """
)


@contextlib.contextmanager
def flock_held(path, mode):
    """Another process holds `path` locked in `mode` for the duration."""
    proc = subprocess.Popen(
        [sys.executable, "-c", HOLDER, path, mode],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "locked\n"
        yield
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)


def run_in_child(script, *args):
    """Runs `script` in a fresh interpreter that imports this build's module;
    returns its stdout. The child fails the test by exiting non-zero."""
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def lock_file(store_path):
    return os.path.join(store_path, ".proc_lock")


def new_store(store_path):
    """Creates the store (and its lock file) and closes the handle again."""
    tarnwick.Tarnwick(store_path)
    return lock_file(store_path)


LOCK_FILE_BYTES = 32  # the marker byte, padding, the commit record


def test_new_store_lock_file_is_the_zeroed_record(store_path):
    handle = tarnwick.Tarnwick(store_path)
    with open(lock_file(store_path), "rb") as f:
        assert f.read() == bytes(LOCK_FILE_BYTES)
    del handle


@pytest.mark.parametrize("before", [b"", b"\x00"])  # empty, or an older version's byte
def test_short_lock_file_is_grown_to_the_record(store_path, before):
    os.makedirs(store_path)
    with open(lock_file(store_path), "wb") as f:
        f.write(before)
    tarnwick.Tarnwick(store_path)
    with open(lock_file(store_path), "rb") as f:
        assert f.read() == bytes(LOCK_FILE_BYTES)


@pytest.mark.parametrize(
    "timeout_ms, shown",
    [(50, "50ms"), (0, "1ms")],  # 0 is raised to 1 ms
)
def test_open_times_out_while_another_process_holds_the_write_lock(store_path, timeout_ms, shown):
    path = new_store(store_path)
    with flock_held(path, "ex"):
        with pytest.raises(TimeoutError) as err:
            tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=timeout_ms)
    assert err.type is TimeoutError
    assert str(err.value) == (
        "Tarnwick process lock acquisition timed out: "
        f"process write lock timed out after {shown} (path={path})"
    )
    # Once the other process lets go, the same open succeeds.
    tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=timeout_ms)


def test_open_in_another_process_times_out_while_this_one_holds_the_lock(store_path):
    path = new_store(store_path)
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        out = run_in_child(
            """
            import sys, tarnwick
            try:
                tarnwick.Tarnwick(sys.argv[1], proc_lock_timeout_ms=20)
            except TimeoutError as e:
                print(e)
            """,
            store_path,
        )
    finally:
        os.close(fd)
    assert "process write lock timed out after 20ms" in out
    assert f"(path={path})" in out


def test_zero_timeout_still_takes_an_uncontended_lock(store_path):
    handle = tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=0)
    assert handle.count() == 0
    assert handle.count() == 0





def test_readers_share_across_processes(store_path):
    path = new_store(store_path)
    handle = tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=30)
    # Two other processes hold shared locks at the same time; readers here and
    # in a third process go on, while an open (a writer) cannot get in.
    with flock_held(path, "sh"), flock_held(path, "sh"):
        assert handle.count() == 0
        out = run_in_child(
            """
            import sys, tarnwick
            h = tarnwick.Tarnwick(sys.argv[1], open_readonly_wal=True, proc_lock_timeout_ms=30)
            print(h.count())
            """,
            store_path,
        )
        assert out == "0\n"
        with pytest.raises(TimeoutError, match="process write lock timed out after 30ms"):
            tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=30)


@pytest.mark.parametrize(
    "options",
    [{}, {"open_readonly_wal": True}, {"non_blocking_reads": True},
     {"assume_external_process_lock": True}],
)
def test_reads_proceed_while_another_process_holds_the_write_lock(store_path, options):
    new_store(store_path)
    handle = tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=30, **options)
    with flock_held(lock_file(store_path), "ex"):
        assert handle.count() == 0
        assert handle.search("anything") == []
        with handle.begin_read() as txn:
            assert txn.count() == 0


def test_assume_external_process_lock_opens_without_locking(store_path):
    path = new_store(store_path)
    with flock_held(path, "ex"):
        handle = tarnwick.Tarnwick(
            store_path, proc_lock_timeout_ms=30, assume_external_process_lock=True
        )
        assert handle.count() == 0
        # A read-only open takes no lock at any point of the open either.
        tarnwick.Tarnwick(store_path, proc_lock_timeout_ms=30, open_readonly_wal=True)


def test_readonly_open_without_a_lock_file_falls_back_to_docs_bin(store_path):
    # No `.proc_lock`, and a read-only open never creates one.
    new_store(store_path)
    os.remove(lock_file(store_path))

    handle = tarnwick.Tarnwick(store_path, open_readonly_wal=True, proc_lock_timeout_ms=30)
    assert handle.count() == 0
    assert not os.path.exists(lock_file(store_path))  # nothing created
    # Its reads take no lock, on docs.bin or elsewhere.
    with flock_held(os.path.join(store_path, "docs.bin"), "ex"):
        assert handle.count() == 0
    del handle

    # A lock file that is a link (here into a directory that does not exist)
    # is never followed: both opens refuse it by name.
    os.symlink(os.path.join(store_path, "missing", "lock"), lock_file(store_path))
    for readonly in (True, False):
        with pytest.raises(OSError, match=r"\.proc_lock .*is not a regular file \(a symbolic link\)"):
            tarnwick.Tarnwick(store_path, open_readonly_wal=readonly)
    assert not os.path.exists(os.path.join(store_path, "missing"))


def test_readonly_open_with_nothing_to_lock_fails(store_path):
    os.makedirs(store_path)
    with pytest.raises(OSError, match=r"\(os error 2\)"):
        tarnwick.Tarnwick(store_path, open_readonly_wal=True)
    assert not os.path.exists(lock_file(store_path))
