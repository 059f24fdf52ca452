"""Deferred reclamation of replaced snapshots, which is configured once per
process: each case runs in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import os, sys
    import tarnwick

    def reclaimers():
        names = [open(f"/proc/self/task/{t}/comm").read().strip()
                 for t in os.listdir("/proc/self/task")]
        # Linux keeps 15 characters of a thread name.
        return names.count("tarnwick-reclai")

    base = sys.argv[1]
    handles = [tarnwick.Tarnwick(os.path.join(base, f"s{i}"), wal_sync_interval_ms=0)
               for i in range(2)]
    before = reclaimers()
    for h in handles:
        for batch in range(3):
            ids = [f"d{batch}-{i}" for i in range(300)]
            h.add_batch(ids, ["some words"] * 300)   # 300 >= 256: every batch folds
        assert h.count() == 900
    print(before, reclaimers())
    """
)


def run(tmp_path, env_value):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("TARNWICK_DEFER_RECLAIM", None)
    if env_value is not None:
        env["TARNWICK_DEFER_RECLAIM"] = env_value
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return tuple(map(int, out.stdout.split()))


def test_no_reclaimer_thread_by_default(tmp_path):
    assert run(tmp_path, None) == (0, 0)


def test_one_reclaimer_thread_for_all_handles_when_deferred(tmp_path):
    assert run(tmp_path, "true") == (0, 1)
