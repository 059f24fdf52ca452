"""The example application runs against the built module and finds what it
looks for (it asserts its own results)."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_notes_app_runs(tmp_path):
    r = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "notes_app.py"),
                        str(tmp_path / "notes")], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = dict(line.split(":", 1) for line in r.stdout.splitlines() if ":" in line)
    assert lines["documents"].strip() == "8000"
    assert "documents, art-00001 tags ['updated']" in lines["second process"]
