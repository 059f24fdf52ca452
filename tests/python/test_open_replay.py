"""The open's log and marker repairs: zero bytes where a record should start
are a torn tail (legacy logs still replay), garbage in the lock file's
marker byte is cleared by a writable open, and an index loaded from a
snapshot and then replayed answers searches exactly like a model of the
store, before and after further writes."""
import collections
import os
import random
import re

import pytest

import tarnwick
from walcodec import enc_add, enc_delete, open_store, record, wal_bytes, wal_path

ZERO_TAIL_WARNING = re.compile(
    r"Warning: Tarnwick wal\.bin is corrupt or truncated near byte (\d+) \(zero-filled tail\)\. "
    r"Truncating to the last valid entry\.\n")


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def v2_log(store_path):
    s = open_store(store_path)
    s.add("a", "alpha text")
    del s


def legacy_log(store_path):
    s = open_store(store_path)
    del s
    with open(wal_path(store_path), "wb") as f:
        f.write(enc_add("a", "alpha text") + enc_add("b", "beta text") + enc_delete("b"))


@pytest.mark.parametrize("make_log", [v2_log, legacy_log], ids=["v2", "legacy"])
@pytest.mark.parametrize("zeros", [1, 29, 30, 4096, 70000])
def test_zero_filled_tail_is_torn(store_path, make_log, zeros):
    make_log(store_path)
    good = wal_bytes(store_path)
    append(wal_path(store_path), b"\0" * zeros)
    # A read-only open stops before the zeros and leaves the file alone.
    r = open_store(store_path, open_readonly_wal=True)
    assert r.count() == 1 and r.get_content("a") == "alpha text"
    assert len(wal_bytes(store_path)) == len(good) + zeros
    del r
    with pytest.warns(tarnwick.TarnwickWarning) as warned:
        s = open_store(store_path)
    assert s.count() == 1
    assert s.get_content("a") == "alpha text" and s.get_content("") is None
    m = ZERO_TAIL_WARNING.search("".join(f"{w.message}\n" for w in warned))
    assert m and int(m.group(1)) == len(good)
    assert wal_bytes(store_path) == good
    # Writes continue right after the last valid record.
    s.add("c", "gamma text")
    del s
    s = open_store(store_path)
    assert s.count() == 2 and s.get_content("c") == "gamma text"


def test_zero_hole_followed_by_records_is_damage(store_path, monkeypatch, capfd):
    """Zeros with a record after them are not an interrupted append: the
    records after them would be lost, so the open refuses unless told to skip."""
    v2_log(store_path)
    good = wal_bytes(store_path)
    append(wal_path(store_path), b"\0" * 100 + record(enc_add("z", "zeta")))
    monkeypatch.delenv("TARNWICK_ALLOW_WAL_SKIP", raising=False)
    with pytest.raises(OSError, match=f"wal.bin is corrupt at byte {len(good)} "):
        open_store(store_path)
    assert len(wal_bytes(store_path)) > len(good)  # not modified
    monkeypatch.setenv("TARNWICK_ALLOW_WAL_SKIP", "1")
    s = open_store(store_path)
    assert s.count() == 1 and s.get_content("z") is None
    assert wal_bytes(store_path) == good


def test_legacy_log_with_empty_strings_still_replays(store_path):
    """Zero runs are only taken for a tail where no record could start: a
    legacy record whose id and content are empty still replays."""
    s = open_store(store_path)
    del s
    with open(wal_path(store_path), "wb") as f:
        f.write(enc_add("a", "alpha") + enc_add("", "") + enc_add("b", "beta"))
    s = open_store(store_path)
    assert s.get_content("a") == "alpha" and s.get_content("b") == "beta"
    assert s.count() == 3


def marker(store_path):
    with open(os.path.join(store_path, ".proc_lock"), "rb") as f:
        return f.read(1)


def set_lock_file(store_path, data):
    with open(os.path.join(store_path, ".proc_lock"), "r+b") as f:
        f.write(data)


@pytest.mark.parametrize("garbage", [b"\x01", b"\x07", b"\xff", b"garbage in the lock file"])
def test_marker_garbage_is_cleared_by_a_writable_open(store_path, garbage):
    s = open_store(store_path)
    s.add("a", "alpha")
    set_lock_file(store_path, garbage)
    # A handle that is open sees the marker and refuses to write.
    with pytest.raises(tarnwick.RecoveryRequiredError, match="interrupted checkpoint"):
        s.add("b", "beta")
    # A read-only open recovers nothing and changes nothing.
    r = open_store(store_path, open_readonly_wal=True)
    assert r.count() == 1
    assert marker(store_path) == garbage[:1]
    del r
    # A writable open clears it: every handle may write again.
    t = open_store(store_path)
    assert marker(store_path) == b"\x00"
    t.add("b", "beta")
    s.add("c", "gamma")
    s.persist()
    del s, t
    assert open_store(store_path).count() == 3


def test_marker_garbage_in_a_closed_store(store_path):
    s = open_store(store_path)
    s.add("a", "alpha")
    del s
    set_lock_file(store_path, b"\x5a\x5a")
    s = open_store(store_path)
    s.add("b", "beta")
    s.persist()
    assert marker(store_path) == b"\x00"


# ---- searches over a loaded snapshot plus a replayed log ---------------------

VOCAB = [f"w{i}" for i in range(12)]


class Model:
    """The live documents: id -> set of words."""

    def __init__(self):
        self.docs = {}

    def ids_with(self, word):
        return sorted(i for i, words in self.docs.items() if word in words)


def random_ops(h, model, rng, n, next_id):
    for _ in range(n):
        if model.docs and rng.random() < 0.3:
            victim = rng.choice(sorted(model.docs))
            h.delete(victim)
            del model.docs[victim]
        else:
            doc_id = f"d{next_id}"
            next_id += 1
            words = rng.sample(VOCAB, rng.randint(1, 4))
            h.add(doc_id, " ".join(words), title=rng.choice([None, words[0]]))
            model.docs[doc_id] = set(words)
    return next_id


def check_searches(h, model):
    """Every word finds exactly its live documents, each once, in the handle
    and in a read transaction; the three searches agree."""
    txn = h.begin_read()
    big = len(model.docs) + 10
    for word in VOCAB:
        want = model.ids_with(word)
        for source in (h, txn):
            rows = source.search_bm25(word, limit=big)
            got = [r[0] for r in rows]
            assert len(got) == len(set(got)), (word, got)
            assert sorted(got) == want, word
            assert sorted(r[0] for r in source.search(word, limit=big)) == want
            assert sorted(r[0] for r in source.search_query(word, limit=big)) == want
    assert h.count() == len(model.docs)
    del txn


def scores(h):
    return {w: sorted((r[0], r[1]) for r in h.search_bm25(w, limit=1000)) for w in VOCAB}


def test_search_after_snapshot_load_and_replay(store_path):
    seed = random.randrange(1 << 30)
    print("seed", seed)
    rng = random.Random(seed)
    model = Model()
    h = open_store(store_path, auto_persist_wal=False)
    next_id = random_ops(h, model, rng, 150, 0)
    h.persist()
    next_id = random_ops(h, model, rng, 80, next_id)  # only in the log
    del h
    h = open_store(store_path, auto_persist_wal=False)
    # Nothing of the replay sits in the live delta: it starts at the end.
    assert h._debug_delta_stats() == (0, 0)
    check_searches(h, model)
    # Writes after the open go to the delta over that first snapshot.
    next_id = random_ops(h, model, rng, 40, next_id)
    check_searches(h, model)
    before = scores(h)
    h.persist()
    del h
    # The same store loaded from a snapshot alone scores the same.
    h = open_store(store_path)
    assert scores(h) == before
    check_searches(h, model)
    r = open_store(store_path, open_readonly_wal=True)
    check_searches(r, model)
