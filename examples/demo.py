"""Open a store, and show what it holds."""
import sys
import tempfile

import tarnwick


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="tarnwick-demo-")
    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    print(f"store at {path}: {store.count()} document(s)")


if __name__ == "__main__":
    main()
