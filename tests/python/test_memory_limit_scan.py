"""Running out of address space in the middle of a write, wherever it
happens: a child process steps RLIMIT_AS upward from its own size, 4 KiB at
a time, over a range that covers every allocation of an add_batch and of a
delete, and after each step checks the store against a model kept in the
same process, then again after a reopen. A write either succeeds or raises
MemoryError having written nothing; the process never crashes, and a later
write never waits forever behind a failed one. A handle that could not even
rebuild its index after a failed write refuses every call until it is
reopened (RecoveryRequiredError), which the scan then does."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCAN = r"""
    import ctypes, faulthandler, json, os, resource, sys
    import tarnwick

    store, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    INF = resource.RLIM_INFINITY

    def vmsize():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    libc = ctypes.CDLL(None)

    def limited(extra, call):
        # The limit counts from the size right before the call, so each step
        # moves the failing allocation one page further into the write; the
        # allocator first gives back what it holds unused, which the write
        # would otherwise take without growing the process.
        libc.malloc_trim(0)
        resource.setrlimit(resource.RLIMIT_AS, (vmsize() + extra, INF))
        try:
            call()
            return "ok"
        except MemoryError:
            return "MemoryError"
        except tarnwick.RecoveryRequiredError:
            # The handle could not rebuild its index after the failure and
            # refuses every call (this one, or one after a failed write).
            return "poisoned"
        except OSError as e:  # a data file's mapping that could not grow
            if "Cannot allocate memory" not in str(e):
                raise
            return "OSError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (INF, INF))

    def check(h, model, ids, where):
        try:
            seen = (h.count(), {i: h.get_content(i) for i in ids})
        except tarnwick.RecoveryRequiredError:
            if where != "handle":
                raise
            return False
        
        want = (len(model), {i: model.get(i) for i in ids})
        if seen != want:
            print(json.dumps({"step": step, "where": where, "seen": seen, "want": want,
                              "outcomes": outcomes}), flush=True)
            sys.exit(3)
        return True

    text = " ".join(f"w{i}" for i in range(1000))
    model = {"x": "ok"}
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    h.add("x", "ok")
    outcomes = []
    for step in range(first, last):
        # A write that waits for ever behind a failed one ends the child with
        # the stacks of its threads.
        faulthandler.dump_traceback_later(120, exit=True)
        ids, contents = [f"big{step}", f"small{step}"], [text, "small"]
        got = limited(step * 4096, lambda: h.add_batch(ids, contents))
        if got == "ok":
            model.update(zip(ids, contents))
        victim = next(reversed(model))
        deleted = limited(step * 4096, lambda: h.delete(victim))
        if deleted == "ok":
            del model[victim]
        if "poisoned" in (got, deleted):
            # A write the handle gave up on was reported as failed, not as
            # done; whether it reached the log is what a fresh open shows,
            # and it must show the whole write or none of it.
            # (After a batch the handle gave up on, the delete was refused
            # without running.)
            r = tarnwick.Tarnwick(store, open_readonly_wal=True)
            if got == "poisoned":
                present = [r.get_content(i) is not None for i in ids]
                if len(set(present)) != 1:
                    print(json.dumps({"step": step, "partial batch": present}), flush=True)
                    sys.exit(5)
                if present[0]:
                    model.update(zip(ids, contents))
            elif r.get_content(victim) is None:
                model.pop(victim, None)
            del r
        usable = check(h, model, ids + [victim], "handle")
        outcomes.append((step, got, deleted, usable))
        if usable:
            h.add(f"after{step}", "the handle keeps working")
            model[f"after{step}"] = "the handle keeps working"
        elif not {"MemoryError", "poisoned"} & {got, deleted}:
            sys.exit(4)  # refused although no write failed
        # What a fresh open finds: a read-only handle beside the writer (so
        # that the writer's memory stays as the failures left it), and a
        # writable reopen whenever the writer refuses to go on.
        check(tarnwick.Tarnwick(store, open_readonly_wal=True), model,
              ids + [victim, f"after{step}"], "reopened")
        if not usable:
            del h
            h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
            check(h, model, ids + [victim, f"after{step}"], "reopened")
    del h
    h = tarnwick.Tarnwick(store, wal_sync_interval_ms=0)
    check(h, model, list(model), "reopened")
    faulthandler.cancel_dump_traceback_later()
    print(json.dumps({"outcomes": outcomes}), flush=True)
"""


# AddressSanitizer reserves terabytes of shadow address space at start-up: an
# address-space limit near the process's size is meaningless under it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="address-space limits do not apply under AddressSanitizer")
def test_every_address_space_limit_around_a_write_fails_cleanly(store_path):
    # 0 to 764 KiB above the process's size, in 4 KiB steps.
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SCAN), store_path, "0", "192"],
        capture_output=True, text=True, timeout=900,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    # -11 is a crash, 1 with a thread dump a hang, 3 a store unlike the
    # model, 5 half a batch.
    assert out.returncode == 0, (out.returncode, out.stdout[-3000:], out.stderr[-3000:])
    outcomes = json.loads(out.stdout.splitlines()[-1])["outcomes"]
    # The scan reached both failures and successes of both writes: it spans
    # the allocations of the write, not only one side of them.
    assert {o[1] for o in outcomes} >= {"ok", "MemoryError"}, outcomes
    assert {o[2] for o in outcomes} >= {"ok"}, outcomes
