"""What the SIGKILL tests share: a seeded random source, a child's
environment, and one run of a child killed at a random moment.

A child prints "open" once its handle is open, then one line per
acknowledged operation on an unbuffered stdout; the parent kills it a
random while later and keeps the whole lines (the last piece may be torn:
that write was in flight)."""
import os
import random
import signal
import subprocess
import sys
import time

# Failpoints a child must not inherit from the test run's environment.
FAILPOINTS = ("TARNWICK_PERSIST_FAIL_STAGE", "TARNWICK_VACUUM_FAIL_STAGE",
              "TARNWICK_TEST_WRITE_FAIL")


def seeded_rng():
    seed = random.randrange(1 << 30)
    print("seed", seed)
    return seed, random.Random(seed)


def strict_reopen(monkeypatch):
    """No reopen (the test's or a child's) may lean on the repair of derived
    offset tables: a crash must never leave the data files ahead of the log."""
    monkeypatch.setenv("TARNWICK_ALLOW_INTEGRITY_REPAIR", "0")


def child_env(**extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **extra)
    for name in FAILPOINTS:
        env.pop(name, None)
    return env


def run_and_kill(code, args, env, delay):
    """Runs `code` with `args`, waits for its "open" line, sleeps `delay`
    seconds, kills it with SIGKILL and returns its whole output lines."""
    child = subprocess.Popen([sys.executable, "-c", code, *args], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    # Unbuffered: communicate() reads the descriptor afterwards, so nothing
    # may sit in a reader's buffer.
    assert child.stdout.readline() == b"open\n", child.stderr.read()
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    out, _ = child.communicate()
    return [ln.decode() for ln in out.split(b"\n")[:-1]]
