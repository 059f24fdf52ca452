"""The write methods end to end: validation, insert-if-absent, the log's bytes,
filters, the background flusher, fork and threads."""
import json
import os
import random
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnwick
from walcodec import (COMMIT_BYTES, LOG_START_BYTES, enc_add, enc_commit, enc_delete,
                      enc_log_start, group, open_store, record, wal_bytes, wal_path)


def test_log_bytes_match_an_independent_encoding(store_path):
    s = open_store(store_path)
    s.add("doc-1", "Hello world", "Greeting")
    s.add("naïve", "", None, '{"k": [1, "x"]}', skip_index=["k", "z"])
    s.delete("doc-1")
    s.add_batch(["b1", "b2"], ["one", "two"], titles=[None, "T"], metadatas=['{"n": 1}', "{}"])
    # A new log names its store first (no store.id yet: zeros); each write
    # is a group ended by its commit record.
    groups = [
        [enc_add("doc-1", "Hello world", "Greeting")],
        [enc_add("naïve", "", None, '{"k": [1, "x"]}', ["k", "z"])],
        [enc_delete("doc-1")],
        [enc_add("b1", "one", None, '{"n": 1}'), enc_add("b2", "two", "T", "{}")],
    ]
    assert wal_bytes(store_path) == record(enc_log_start()) + b"".join(
        group(*g) for g in groups)
    # A record of N payload bytes takes N + 12 bytes.
    payloads = [enc_log_start()] + [p for g in groups for p in g + [enc_commit()]]
    assert len(wal_bytes(store_path)) == sum(len(p) + 12 for p in payloads)


def test_insert_if_absent_changes_nothing(store_path):
    s = open_store(store_path)
    s.add("a", "original words")
    size = os.path.getsize(wal_path(store_path))
    assert s.add("a", "replacement") is None
    assert os.path.getsize(wal_path(store_path)) == size
    assert s.get_content("a") == "original words"
    assert s.count() == 1


def test_batch_duplicates_first_wins(store_path):
    s = open_store(store_path)
    s.add("pre", "already here")
    s.add_batch(
        ["a", "a", "pre", "b", "c"],
        ["x", "y", "ignored", "z", "w"],
        titles=["t", None, None, None, None],
        metadatas=['{"v": 1}', '{"v": 2}', "{}", "{}", "{}"],
    )
    assert s.count() == 4
    assert s.get_content("a") == "x"
    assert s.get_content("pre") == "already here"
    # Only the non-skipped documents were logged.
    ids = [b"a", b"b", b"c"]
    log = wal_bytes(store_path)
    assert sum(log.count(b"\x01\x00\x00\x00\x00\x00\x00\x00" + i) for i in ids) == 3
    assert s.exists('{"v": 1}') and not s.exists('{"v": 2}')


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(contents=["x"]), "ids and contents must have the same length"),
        (dict(titles=["t"]), "ids and titles must have the same length"),
        (dict(titles=["t", None, "u"]), "ids and titles must have the same length"),
        (dict(titles=[]), "ids and titles must have the same length"),
        (dict(metadatas=["{}"]), "ids and metadatas must have the same length"),
        (dict(metadatas=["{}", "{}", '{"extra": 1}']), "ids and metadatas must have the same length"),
    ],
)
def test_batch_lists_of_another_length_are_refused(store_path, kwargs, message):
    s = open_store(store_path)
    args = dict(ids=["a", "b"], contents=["x", "y"]) | kwargs
    with pytest.raises(ValueError, match=f"^{message}$"):
        s.add_batch(**args)
    assert s.count() == 0
    assert os.path.getsize(wal_path(store_path)) == 0


def test_batch_length_mismatch_and_types(store_path):
    s = open_store(store_path)
    with pytest.raises(TypeError, match="argument 'ids'"):
        s.add_batch("ab", ["x", "y"])
    with pytest.raises(TypeError, match="argument 'metadatas'"):
        s.add_batch(["a"], ["x"], metadatas=[None])
    with pytest.raises(TypeError, match="argument 'content'"):
        s.add("a", b"bytes")
    assert s.count() == 0
    assert os.path.getsize(wal_path(store_path)) == 0


@pytest.mark.parametrize(
    "kind, doc, message",
    [
        ("content", dict(id="a", content="x" * 1001), "document content is 1001 bytes, exceeds the 1000-byte limit"),
        ("id", dict(id="i" * 101, content=""), "document id is 101 bytes, exceeds the 100-byte limit"),
        ("title", dict(id="a", content="", title="t" * 101), "document title is 101 bytes, exceeds the 100-byte limit"),
        ("metadata", dict(id="a", content="", metadata='{"k": "' + "m" * 100 + '"}'), "exceeds the 100-byte limit"),
    ],
)
def test_size_limits_from_environment(store_path, monkeypatch, kind, doc, message):
    monkeypatch.setenv("TARNWICK_MAX_CONTENT_BYTES", "1000")
    monkeypatch.setenv("TARNWICK_MAX_FIELD_BYTES", "100")
    s = open_store(store_path)
    with pytest.raises(ValueError, match=message):
        s.add(**doc)
    # The batch path checks every document before writing any.
    with pytest.raises(ValueError, match=message):
        s.add_batch(["ok", doc["id"]], ["fine", doc["content"]], titles=[None, doc.get("title")],
                    metadatas=["{}", doc.get("metadata", "{}")])
    assert s.count() == 0
    # At the limit passes; the limits are read at every check.
    s.add("x" * 100, "c" * 1000, "t" * 100)
    monkeypatch.setenv("TARNWICK_MAX_CONTENT_BYTES", "999")
    with pytest.raises(ValueError, match="document content is 1000 bytes, exceeds the 999-byte limit"):
        s.add("y", "c" * 1000)


def test_environment_cannot_raise_the_content_ceiling(store_path, monkeypatch):
    monkeypatch.setenv("TARNWICK_MAX_CONTENT_BYTES", "200000000")
    s = open_store(store_path)
    with pytest.raises(ValueError, match="^document content is 100000001 bytes, exceeds the 100000000-byte limit$"):
        s.add("big", "a" * 100000001)


def test_metadata_must_be_an_object(store_path):
    s = open_store(store_path)
    with pytest.raises(ValueError, match=r"^document metadata is not a JSON object this index can read \("):
        s.add("a", "x", metadata="[1, 2]")
    with pytest.raises(ValueError, match="silently excluded from every metadata filter$"):
        s.add("a", "x", metadata="{bad json")


def test_readonly_handle_refuses_every_write(store_path):
    open_store(store_path).add("a", "x")
    ro = tarnwick.Tarnwick(store_path, open_readonly_wal=True)
    calls = [
        lambda: ro.add("b", "y"),
        lambda: ro.add_batch(["b"], ["y"]),
        lambda: ro.delete("a"),
        lambda: ro.delete_by_filter("{}"),
        lambda: ro.prewarm_delete_path(),
    ]
    for call in calls:
        with pytest.raises(PermissionError, match="opened read-only \\(open_readonly_wal=True\\) and cannot {18}modify the store"):
            call()
    ro_ext = tarnwick.Tarnwick(store_path, open_readonly_wal=True, assume_external_process_lock=True)
    with pytest.raises(PermissionError):
        ro_ext.add("b", "y")


def test_delete_and_delete_by_filter(store_path):
    s = open_store(store_path)
    s.add_batch(
        ["a", "b", "c", "d"],
        ["w", "w", "w", "w"],
        metadatas=['{"n": 1, "tag": "x"}', '{"n": 2, "tag": "x"}', '{"n": 3}', '{"tag": "y"}'],
    )
    size = os.path.getsize(wal_path(store_path))
    assert s.delete("missing") is None
    assert s.delete_by_filter('{"tag": "zzz"}') == 0
    assert os.path.getsize(wal_path(store_path)) == size  # nothing logged
    assert s.delete_by_filter('{"n": {"$gte": 2}}') == 2
    assert s.count() == 2
    assert s.get_content("b") is None and s.get_content("a") == "w"
    s.delete("a")
    assert s.count() == 1
    assert s.delete_by_filter("{}") == 1
    assert s.count() == 0


@pytest.mark.parametrize(
    "bad, message",
    [
        ("{", "Invalid Filter JSON"),
        ("[1]", "Invalid filter"),
        ('{"n": {"$gt": "x"}}', "Invalid filter"),
        ('{"$and": 3}', "Invalid filter"),
        ('{"n": {"$bogus": 1}}', "Invalid filter"),
    ],
)
def test_filter_validation_messages(store_path, bad, message):
    s = open_store(store_path)
    for call in (s.exists, s.delete_by_filter):
        with pytest.raises(ValueError, match=message):
            call(bad)


def test_numeric_and_exact_integer_filters(store_path):
    s = open_store(store_path)
    big = 2**53
    s.add_batch(
        ["i3", "f3", "neg", "big", "big1", "arr"],
        ["w"] * 6,
        metadatas=[
            '{"n": 3}',
            '{"n": 3.0}',
            '{"n": -0.5}',
            '{"n": %d}' % big,
            '{"n": %d}' % (big + 1),
            '{"n": [3, 2.5]}',
        ],
    )
    def ids(f):
        # exists() answers yes/no; delete_by_filter on a scratch copy would
        # change the store, so count through exists on each id instead.
        return {i for i in ["i3", "f3", "neg", "big", "big1", "arr"] if s.exists('{"$and": [%s, {"id": "%s"}]}' % (f, i))}

    assert ids('{"n": 3}') == {"i3", "f3", "arr"}
    assert ids('{"n": {"$lt": 0}}') == {"neg"}
    assert ids('{"n": {"$gt": 3}}') == {"big", "big1"}
    assert ids('{"n": %d}' % (big + 1)) == {"big1"}
    assert ids('{"n": %d}' % big) == {"big"}
    assert ids('{"n": 2.5}') == {"arr"}


def test_get_content_budget(store_path):
    s = open_store(store_path)
    s.add("empty", "")
    s.add("one", "x")
    assert s.get_content("missing") is None
    assert s.get_content("empty", max_result_bytes=0) == ""
    with pytest.raises(ValueError, match="^search result exceeds max_result_bytes$"):
        s.get_content("one", max_result_bytes=0)
    assert s.get_content("one", max_result_bytes=4) == "x"
    s.delete("one")
    assert s.get_content("one") is None


def test_debug_stats_and_fold(store_path):
    s = open_store(store_path)
    assert s._debug_fold_stats() == (0, 0, 4000)
    s.add("a", "word")
    assert s._debug_delta_stats() == (1, 0)
    s.add("b", "word", metadata='{"new_field": 1}')  # a new field folds at once
    last_fold, since_fold, balance = s._debug_fold_stats()
    assert last_fold >= 1 and since_fold == 0 and balance == 4000
    assert s._debug_delta_stats() == (0, 0)


def test_prewarm_delete_path(store_path, monkeypatch):
    assert open_store(store_path).prewarm_delete_path() is False
    monkeypatch.setenv("TARNWICK_REVERSE_REUSE_MAX_CAPACITY", "10")
    s = open_store(store_path + "2")
    s.add("a", "x", metadata='{"n": 1}')
    s.delete("a")
    assert s.prewarm_delete_path() is True
    assert s.prewarm_delete_path() is False


BATCH_APPLY_FAILURE = textwrap.dedent(
    """
    import os, resource, signal, sys
    import tarnwick
    path = sys.argv[1]
    s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    big = "a" * (30 * 1024 * 1024)
    # The third document needs docs.bin to grow past 64 MiB + its reserve,
    # which the file-size limit forbids; its log record still fits.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (120 * 1024 * 1024, resource.RLIM_INFINITY))
    before = os.path.getsize(os.path.join(path, "wal.bin"))
    try:
        s.add_batch(["d1", "d2", "d3", "d4"], [big, big, big, "small"])
    except OSError as e:
        print("ERR", e)
    print("WAL", before, os.path.getsize(os.path.join(path, "wal.bin")))
    print("COUNT", s.count(), s.get_content("d3") is None, s.get_content("d2") == big)
    """
)


def test_batch_apply_failure_commits_prefix_and_rolls_back_log(store_path):
    out = subprocess.run(
        [sys.executable, "-c", BATCH_APPLY_FAILURE, store_path],
        capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert "the first 2 document(s) of the batch were committed; the rest were not" in lines["ERR"], out
    _, wal_after = map(int, lines["WAL"].split())
    record_len = 12 + len(enc_add("d1", "a" * (30 * 1024 * 1024)))
    # The committed prefix keeps a commit record of its own.
    assert wal_after == LOG_START_BYTES + 2 * record_len + COMMIT_BYTES
    assert lines["COUNT"] == "2 True True"


def test_flusher_syncs_a_deferred_write(store_path):
    # The interval leaves room for a slow fsync of the first write on a busy
    # machine; the point is the state change, not the latency.
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=500)
    time.sleep(0.55)
    s.add("first", "synced at once")  # more than one interval since the open's sync
    size_after_first = os.path.getsize(wal_path(store_path))
    assert size_after_first > 0
    time.sleep(0.01)
    # Within the interval only the durable sync is deferred (to the flusher):
    # the record is written out before the call returns, so other handles of
    # the store see it in the file.
    s.add("second", "deferred")
    assert os.path.getsize(wal_path(store_path)) == size_after_first + len(
        group(enc_add("second", "deferred")))
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    assert "tarnwick-wal-sy" in names


def test_release_writes_out_buffered_records(store_path):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=60000)
    s.add("a", "x")
    s.add("b", "y")
    del s
    assert wal_bytes(store_path) == (record(enc_log_start()) + group(enc_add("a", "x")) +
                                     group(enc_add("b", "y")))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_child_after_fork_can_open_and_write(tmp_path):
    parent = tarnwick.Tarnwick(str(tmp_path / "parent"), wal_sync_interval_ms=50)
    parent.add("p", "parent doc")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = tarnwick.Tarnwick(str(tmp_path / "child"), wal_sync_interval_ms=50)
            child.add("c", "child doc")
            time.sleep(0.01)
            child.add("c2", "deferred")
            deadline = time.monotonic() + 5
            path = str(tmp_path / "child" / "wal.bin")
            want = (LOG_START_BYTES + len(group(enc_add("c", "child doc"))) +
                    len(group(enc_add("c2", "deferred"))))
            while os.path.getsize(path) < want and time.monotonic() < deadline:
                time.sleep(0.005)
            code = 0 if os.path.getsize(path) == want and child.count() == 2 else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    parent.add("p2", "after fork")
    assert parent.count() == 2


def test_threads_adding_and_deleting_keep_a_consistent_index(store_path):
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=50)
    n_threads, per_thread = 4, 150
    errors = []

    def worker(t):
        try:
            for i in range(per_thread):
                s.add(f"t{t}-{i}", f"thread {t} item {i} words", metadata='{"t": %d}' % t)
                if i % 3 == 0:
                    s.delete(f"t{t}-{i}")
            s.add_batch([f"t{t}-b{i}" for i in range(20)], ["batch"] * 20)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(n_threads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    live_per_thread = per_thread - len(range(0, per_thread, 3)) + 20
    assert s.count() == n_threads * live_per_thread
    for t in range(n_threads):
        assert s.get_content(f"t{t}-1") == f"thread {t} item 1 words"
        assert s.get_content(f"t{t}-0") is None
        assert s.exists('{"t": %d}' % t)


# Valid JSON numbers beyond the 64-bit and double ranges, as metadata values.
HUGE = {
    "u64": "18446744073709551616",
    "wide": "123456789012345678901234567890",
    "neg": "-9223372036854775809",
    "inf": "1e999",
    "arr": "[1e999, 18446744073709551616]",
}


def huge_answers(s):
    def ids(f):
        return {i for i in HUGE if s.exists('{"$and": [%s, {"id": "%s"}]}' % (f, i))}

    return {
        "same u64": ids('{"n": 18446744073709551616}'),
        "same wide": ids('{"n": 123456789012345678901234567890}'),
        "same neg": ids('{"n": -9223372036854775809}'),
        "inf": ids('{"n": 1e999}'),
        "gt": ids('{"n": {"$gt": 1e19}}'),
        "lt": ids('{"n": {"$lt": -1e18}}'),
        "present": ids('{"n": {"$exists": true}}'),
        "null": ids('{"n": null}'),
    }


HUGE_EXPECTED = {
    # Exact integers decide equality; the array's element has its own key.
    "same u64": {"u64", "arr"},
    "same wide": {"wide"},
    "same neg": {"neg"},
    # What overflows a double is stored, present, and unindexed.
    "inf": set(),
    "gt": {"u64", "wide"},
    "lt": {"neg"},
    "present": set(HUGE),
    "null": set(),
}


def write_metadata(store_path, how, metas, batch):
    """Writes documents "w" with the metadata texts `metas` (id -> text) by
    `add`, by `add_batch` in batches of `batch`, or ("replay") as log records
    appended behind the handle's back, as a peer wrote them: those never went
    through the write path's check. Returns the writing handle, or None for
    "replay" (the reopen reads the records)."""
    if how == "replay":
        del_store = open_store(store_path)
        del del_store
        with open(wal_path(store_path), "ab") as f:
            for i, m in metas.items():
                f.write(record(enc_add(i, "w", metadata=m)))
        return None
    s = open_store(store_path)
    if how == "add":
        for i, m in metas.items():
            s.add(i, "w", metadata=m)
    else:
        ids = list(metas)
        for at in range(0, len(ids), batch):
            part = ids[at : at + batch]
            s.add_batch(part, ["w"] * len(part), metadatas=[metas[i] for i in part])
    return s


@pytest.mark.parametrize("how", ["add", "add_batch", "replay"])
def test_numbers_beyond_64_bits_and_doubles(store_path, how):
    metas = {i: '{"n": %s}' % v for i, v in HUGE.items()}
    s = write_metadata(store_path, how, metas, batch=len(metas))
    if s is not None:
        assert huge_answers(s) == HUGE_EXPECTED
        del s
    reopened = open_store(store_path)
    assert reopened.count() == len(HUGE)
    assert huge_answers(reopened) == HUGE_EXPECTED


def escape_some(text, rng):
    """`text` as a JSON string literal with some characters written as \\u escapes."""
    out = []
    for c in text:
        if c in '"\\' or ord(c) < 0x20 or rng.random() < 0.3:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


@pytest.mark.parametrize("how", ["add", "add_batch", "replay"])
def test_escaped_names_and_strings_index_as_their_text(store_path, how):
    # Member names and string values, some escaped and some not, mixed in one
    # batch and inside arrays: each must be indexed under its unescaped text,
    # whichever way the document arrives; checked against a model.
    seed = random.randrange(2**32)
    print("seed", seed)
    rng = random.Random(seed)
    names = ["k", "kk", "k\\y", 'q"', "caf\u00e9"]
    values = ["a", "ab", "a b", "a\\b", 'say "hi"', "\u00e9t\u00e9", "x" * 40, "\x00z"]
    docs, model = {}, {}
    for n in range(60):
        members = []
        for name in rng.sample(names, rng.randint(1, 3)):
            if rng.random() < 0.4:
                picked = rng.sample(values, rng.randint(1, 3))
                lit = "[" + ", ".join(escape_some(v, rng) for v in picked) + "]"
            else:
                picked = [rng.choice(values)]
                lit = escape_some(picked[0], rng)
            members.append(escape_some(name, rng) + ": " + lit)
            for v in picked:
                model.setdefault((name, v), set()).add(f"d{n}")
        docs[f"d{n}"] = "{" + ", ".join(members) + "}"

    def answers(s):
        return {
            (name, v): {i for i in docs if s.exists(json.dumps({"$and": [{name: v}, {"id": i}]}))}
            for name in names
            for v in values
        }

    want = {(name, v): model.get((name, v), set()) for name in names for v in values}
    s = write_metadata(store_path, how, docs, batch=25)
    if s is not None:
        assert answers(s) == want
        del s
    assert answers(open_store(store_path)) == want


# ------------------------------------------------------- colliding external ids


def fnv1a64(s):
    h = 0xCBF29CE484222325
    for b in s.encode("utf-8"):
        h = ((h ^ b) * 0x100000001B3) & (2**64 - 1)
    return h


# Two ids with one 64-bit FNV-1a key (found by a search; the model checks it).
COLLIDING = ("kVKbtSmRK-B@", "kHgof3fdxNDn")


def collision_text(doc_id):
    return (f'hash_id collision: external id "{doc_id}" hashes to the same 64-bit value as an '
            "already-indexed id")


@pytest.mark.parametrize(
    "before, batch",
    [
        ([], ["x", COLLIDING[0], "y", COLLIDING[1]]),      # both in one batch
        ([], [COLLIDING[0], COLLIDING[1]]),
        ([COLLIDING[0]], ["x", COLLIDING[1]]),            # against a live id
    ],
    ids=["within-batch", "adjacent", "against-live"],
)
def test_batch_refuses_a_colliding_pair_before_logging(store_path, before, batch):
    assert fnv1a64(COLLIDING[0]) == fnv1a64(COLLIDING[1])
    s = open_store(store_path)
    for doc_id in before:
        s.add(doc_id, "first")
    size = os.path.getsize(wal_path(store_path))
    with pytest.raises(ValueError) as info:
        s.add_batch(batch, [f"text {i}" for i in range(len(batch))])
    assert str(info.value) == collision_text(COLLIDING[1])
    # The same refusal as a single add, and nothing of the batch anywhere.
    assert s.count() == len(before)
    assert os.path.getsize(wal_path(store_path)) == size
    del s
    s = open_store(store_path)
    assert s.count() == len(before)
    assert all(s.get_content(i) is None for i in batch if i not in before)
    # A single add of the second id after the first meets the same refusal.
    s.add(COLLIDING[0], "first")
    with pytest.raises(ValueError, match=f"^{re.escape(collision_text(COLLIDING[1]))}$"):
        s.add(COLLIDING[1], "second")


def test_concurrent_adds_of_a_colliding_pair(store_path):
    """Writes of several threads are checked as one group: of two colliding
    ids added at the same time exactly one is stored, the other refused with
    the single add's error, whatever the interleaving."""
    for round_ in range(20):
        path = f"{store_path}-{round_}"
        s = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
        outcomes = {}
        barrier = threading.Barrier(2)

        def add(doc_id):
            barrier.wait()
            try:
                s.add(doc_id, "body " + doc_id)
                outcomes[doc_id] = "ok"
            except Exception as e:  # noqa: BLE001 - the kind is what is checked
                outcomes[doc_id] = (type(e).__name__, str(e))

        threads = [threading.Thread(target=add, args=(i,)) for i in COLLIDING]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stored = [i for i in COLLIDING if outcomes[i] == "ok"]
        assert len(stored) == 1, outcomes
        other = COLLIDING[1 - COLLIDING.index(stored[0])]
        assert outcomes[other] == ("ValueError", collision_text(other)), outcomes
        del s
        assert tarnwick.Tarnwick(path).get_content(stored[0]) == "body " + stored[0]
