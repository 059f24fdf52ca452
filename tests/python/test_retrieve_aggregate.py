"""retrieve_items and aggregate_unique: the cases that define them, a Python
model of both on random stores, and the aggregation's fast path checked
against its general path (forced through TARNWICK_TEST_AGGREGATE_PATH)."""
import json
import math
import os
import random
from contextlib import contextmanager

import pytest

import tarnwick
from search_models import json_weight

BUDGET_RETRIEVE = "retrieve result exceeds max_result_bytes"
BUDGET_AGGREGATE = "aggregate result exceeds max_result_bytes"
FAST_NOT_APPLICABLE = "TEST: the aggregate fast path does not apply to this request"


@contextmanager
def aggregate_path(name):
    old = os.environ.get("TARNWICK_TEST_AGGREGATE_PATH")
    if name is None:
        os.environ.pop("TARNWICK_TEST_AGGREGATE_PATH", None)
    else:
        os.environ["TARNWICK_TEST_AGGREGATE_PATH"] = name
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("TARNWICK_TEST_AGGREGATE_PATH", None)
        else:
            os.environ["TARNWICK_TEST_AGGREGATE_PATH"] = old


def run_path(db, name, *args, **kwargs):
    """aggregate_unique on one path: its text, or the ValueError's message."""
    with aggregate_path(name):
        try:
            return db.aggregate_unique(*args, **kwargs)
        except ValueError as e:
            return "ValueError: " + str(e)


def open_store(path):
    return tarnwick.Tarnwick(path, wal_sync_interval_ms=0)


def add_all(db, docs):
    """docs: (id, content, title or None, metadata text)."""
    db.add_batch(
        [d[0] for d in docs],
        [d[1] for d in docs],
        titles=[d[2] for d in docs],
        metadatas=[d[3] for d in docs],
    )


# ---------------------------------------------------------------------------
# A model of aggregate_unique written from its description.


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def as_double(v):
    """A JSON number as the double it reads as; non-finite counts as 0."""
    x = float(v)
    return x if math.isfinite(x) else 0.0


def sort_key(v):
    """json_sort_cmp as a Python key: numbers, strings, booleans, the rest."""
    if is_number(v):
        return (0, as_double(v))
    if isinstance(v, str):
        return (1, v.encode("utf-8"))
    if isinstance(v, bool):
        return (2, v)
    return (3, 0)


def group_keys(g):
    def one(v, in_array):
        if isinstance(v, bool):
            return ("b", v)
        if isinstance(v, str):
            return ("s", v)
        if is_number(v):
            x = float(v)
            if not math.isfinite(x):
                # Whole value: grouped with 0. Inside an array: no key (the
                # value index keeps none for it either).
                return None if in_array else ("n", 0.0)
            return ("n", x + 0.0)  # -0.0 + 0.0 == +0.0
        return None

    keys = [one(v, True) for v in g] if isinstance(g, list) else [one(g, False)]
    return [k for k in keys if k is not None]


def model_aggregate(docs, group, sort, outputs, descending):
    """docs: (internal id, metadata dict) of the matching documents, ascending.
    Returns [(sort value, output object)] in result order, ties by key."""
    d = 1 if descending else -1
    held = {}
    for iid, meta in docs:
        if group not in meta:
            continue
        s = iid if sort in ("id", "_id") else meta.get(sort)
        for key in group_keys(meta[group]):
            if key not in held:
                held[key] = (s, iid, meta)
                continue
            a, b = sort_key(s), sort_key(held[key][0])
            if (a > b) - (a < b) == d:
                held[key] = (s, iid, meta)
    out = []
    for key, (s, iid, meta) in held.items():
        obj = {group: meta[group]}
        for f in outputs:
            if f in meta:
                obj[f] = meta[f]
        out.append((s, obj))
    out.sort(key=lambda e: sort_key(e[0]), reverse=descending)
    return out


def canonical(obj):
    return json.dumps(obj, sort_keys=True)


def assert_matches_model(text, expected, context):
    """The result holds the model's objects in an order by sort value; groups
    whose sort values are equal may come in any order."""
    got = json.loads(text)
    assert len(got) == len(expected), context
    i = 0
    while i < len(expected):
        j = i
        while j < len(expected) and sort_key(expected[j][0]) == sort_key(expected[i][0]):
            j += 1
        want = sorted(canonical(o) for _, o in expected[i:j])
        have = sorted(canonical(o) for o in got[i:j])
        assert have == want, context
        i = j


# ---------------------------------------------------------------------------
# The defining cases.


def test_no_match_gives_empty_results_even_with_zero_budget(store_path):
    db = open_store(store_path)
    add_all(db, [("a", "x", None, '{"g": "x"}')])
    assert db.retrieve_items('{"g": "nope"}') == []
    assert db.retrieve_items('{"g": "nope"}', max_result_bytes=0) == []
    for path in ("general", None):
        assert run_path(db, path, '{"g": "nope"}', "g", "id", [], max_result_bytes=0) == "[]"
    empty = open_store(store_path + "-empty")
    assert empty.retrieve_items("{}") == []
    assert empty.aggregate_unique("{}", "g", "n", ["n"]) == "[]"


def test_retrieve_items_rows_in_insertion_order(store_path):
    db = open_store(store_path)
    add_all(
        db,
        [
            ("b", "second", "T", '{"k": 1}'),
            ("a", "first", None, "{}"),
            ("c", "third ✓", "", '{"k": "x", "s": "é"}'),
        ],
    )
    db.delete("a")
    add_all(db, [("a", "again", None, '{"k": 2}')])
    assert db.retrieve_items("{}") == [
        ("b", "second", "T", '{"k": 1}'),
        ("c", "third ✓", "", '{"k": "x", "s": "é"}'),
        ("a", "again", "", '{"k": 2}'),
    ]
    assert db.retrieve_items('{"k": {"$gte": 1}}') == [
        ("b", "second", "T", '{"k": 1}'),
        ("a", "again", "", '{"k": 2}'),
    ]
    assert db.retrieve_items(filter_json='{"id": "c"}')[0][0] == "c"


@pytest.mark.parametrize(
    "group_values,expected",
    [
        # 1 and "1" are two groups; true is a third.
        ([1, "1", True], [1, "1", True]),
        # An array joins every group it names and is shown whole.
        ([["x", "y"]], [["x", "y"], ["x", "y"]]),
        # -0 and 0 are one group; 2.0 and 2 are one group.
        ([0, -0.0, 2, 2.0], [0, 2]),
        # Null, objects and nested arrays name no group.
        ([None, {"a": 1}, [[1]], [], "z"], ["z"]),
    ],
)
def test_group_keys(store_path, group_values, expected):
    db = open_store(store_path)
    docs = [(f"d{i}", "c", None, json.dumps({"g": v})) for i, v in enumerate(group_values)]
    add_all(db, docs)
    for path in ("general", None):
        got = json.loads(run_path(db, path, "{}", "g", "id", [], descending=False))
        assert sorted(map(canonical, (o["g"] for o in got))) == sorted(map(canonical, expected))


def test_representatives_by_sort_value(store_path):
    db = open_store(store_path)
    add_all(
        db,
        [
            ("a", "c", None, '{"g": "x", "n": 5, "o": "a"}'),
            ("b", "c", None, '{"g": "x", "n": 9, "o": "b"}'),
            ("c", "c", None, '{"g": "x", "n": 9, "o": "c"}'),  # tie: b is older
            ("d", "c", None, '{"g": "y", "n": 1, "o": "d"}'),
            ("e", "c", None, '{"g": "y", "o": "e"}'),  # no n: null
            ("f", "c", None, '{"g": "z", "n": "text", "o": "f"}'),
            ("g", "c", None, '{"g": "z", "n": 100, "o": "g"}'),
        ],
    )

    def reps(sort, descending, path):
        text = run_path(db, path, "{}", "g", sort, ["o"], descending=descending)
        return {o["g"]: o["o"] for o in json.loads(text)}

    for path in ("general", None):
        # Descending: the largest value; a missing field is null, which sorts
        # after numbers, strings and booleans, so it wins; strings beat numbers.
        assert reps("n", True, path) == {"x": "b", "y": "e", "z": "f"}
        assert reps("n", False, path) == {"x": "a", "y": "d", "z": "g"}
        # id: the newest (descending) or the oldest (ascending) document.
        assert reps("id", True, path) == {"x": "c", "y": "e", "z": "g"}
        assert reps("_id", False, path) == {"x": "a", "y": "d", "z": "f"}
    # Output order follows the representatives' sort values.
    text = db.aggregate_unique("{}", "g", "id", ["o"], descending=True)
    assert [o["o"] for o in json.loads(text)] == ["g", "e", "c"]
    text = db.aggregate_unique("{}", "g", "id", ["o"], descending=False)
    assert [o["o"] for o in json.loads(text)] == ["a", "d", "f"]


def test_output_objects(store_path):
    db = open_store(store_path)
    add_all(
        db,
        [
            ("a", "c", None, '{"g": "x", "n": 1, "big": 9007199254740993, "s": "q\\"\\u0001é"}'),
            ("b", "c", None, '{"g": ["x"], "n": 0}'),
        ],
    )
    text = db.aggregate_unique("{}", "g", "n", ["big", "missing", "s", "g", "big"])
    # Compact, members in name order, exact number text, JSON escapes.
    assert text == '[{"big":9007199254740993,"g":"x","s":"q\\"\\u0001é"}]'
    assert db.aggregate_unique("{}", "g", "n", [], descending=False) == '[{"g":["x"]}]'


def test_argument_rules(store_path):
    db = open_store(store_path)
    add_all(db, [("a", "c", None, '{"g": "x"}')])
    with pytest.raises(ValueError, match="^Invalid Filter JSON: "):
        db.retrieve_items("{")
    with pytest.raises(ValueError, match="^Invalid filter: filter must be a JSON object$"):
        db.aggregate_unique("[]", "g", "id", [])
    with pytest.raises(TypeError, match="output_fields"):
        db.aggregate_unique("{}", "g", "id", "g")  # a str is not a list of str
    with pytest.raises(TypeError, match="descending"):
        db.aggregate_unique("{}", "g", "id", [], descending=1)
    with pytest.raises(TypeError, match="group_by_field"):
        db.aggregate_unique("{}", None, "id", [])
    with pytest.raises(OverflowError):
        db.retrieve_items("{}", max_result_bytes=-1)
    with pytest.raises(TypeError):
        db.aggregate_unique("{}", "g", "id")
    assert db.retrieve_items.__text_signature__ == (
        "($self, filter_json, max_result_bytes=None, sort_by=None, descending=False)")
    assert db.aggregate_unique.__text_signature__ == (
        "($self, filter_json, group_by_field, sort_by_field, output_fields, "
        "descending=True, max_result_bytes=None)"
    )
    assert json.loads(
        db.aggregate_unique(
            filter_json="{}",
            group_by_field="g",
            sort_by_field="id",
            output_fields=(),
            descending=False,
            max_result_bytes=None,
        )
    ) == [{"g": "x"}]


# ---------------------------------------------------------------------------
# Budgets.


def test_retrieve_budget_is_the_sum_of_row_charges(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = open_store(store_path)
    docs = []
    for i in range(rng.randrange(1, 12)):
        meta = json.dumps({"k": rng.randrange(3), "t": "é" * rng.randrange(5)})
        title = rng.choice([None, "", "títle" * rng.randrange(3)])
        docs.append((f"id{i}", "wörd " * rng.randrange(20), title, meta))
    add_all(db, docs)
    rows = db.retrieve_items("{}")

    def charge(r):
        text = sum(len(x.encode()) for x in (r[0], r[1], r[2]))
        return 4 * text + json_weight(r[3]) + 256

    total = sum(charge(r) for r in rows)
    assert db.retrieve_items("{}", max_result_bytes=total) == rows, seed
    for budget in (0, total - 1, charge(rows[0]) - 1):
        with pytest.raises(ValueError, match=f"^{BUDGET_RETRIEVE}$"):
            db.retrieve_items("{}", max_result_bytes=budget)


def test_aggregate_budget_failures(store_path):
    db = open_store(store_path)
    big = json.dumps({"g": "x", "n": 1, "pad": list(range(200))})
    add_all(db, [("a", "c", None, big), ("b", "c", None, '{"g": "y", "n": 2}')])
    for path in ("general", None):
        full = run_path(db, path, "{}", "g", "n", [])
        assert run_path(db, path, "{}", "g", "n", [], max_result_bytes=10**12) == full
        assert run_path(db, path, "{}", "g", "n", [], max_result_bytes=0) == (
            "ValueError: " + BUDGET_AGGREGATE
        )
        # Every matching document's metadata must fit, whatever is output:
        # here the big metadata alone decides.
        weight = json_weight(big)
        assert run_path(db, path, "{}", "g", "n", [], max_result_bytes=weight) == full
        assert run_path(db, path, "{}", "g", "n", [], max_result_bytes=weight - 1) == (
            "ValueError: " + BUDGET_AGGREGATE
        )


def minimal_budget(db, path, args, kwargs, hi=1 << 40):
    """The smallest max_result_bytes that succeeds (the verdict is monotonic)."""
    lo = 0
    if not run_path(db, path, *args, max_result_bytes=hi, **kwargs).startswith("["):
        return None
    while lo < hi:
        mid = (lo + hi) // 2
        if run_path(db, path, *args, max_result_bytes=mid, **kwargs).startswith("["):
            hi = mid
        else:
            lo = mid + 1
    return lo


# ---------------------------------------------------------------------------
# Random stores: the model, and the fast path against the general path.

STRINGS = ["x", "y", "1", "", "é", "\x00x", "true"]
BIG = [2**53, 2**53 + 1, -(2**60) - 3, 2**63 + 5]


def random_scalar(rng, wild):
    r = rng.random()
    if r < 0.4:
        return rng.choice(STRINGS)
    if r < 0.55:
        return rng.choice([True, False])
    if not wild:
        return rng.choice(STRINGS)
    return rng.choice([1, 2, -0.0, 2.5, 1e20, -7, 2.0] + BIG)


def random_array_item(rng):
    r = rng.random()
    if r < 0.5:
        return rng.choice(STRINGS)
    if r < 0.6:
        return rng.choice([True, False])
    if r < 0.85:
        return rng.choice([1, 2, -0.0, 2.5, -7, 2.0] + BIG)
    return rng.choice([None, [1], {"a": 1}])


def random_group_value(rng, wild):
    """A group value text, or None for no member."""
    r = rng.random()
    if r < 0.1:
        return None
    if r < 0.15:
        return "null"
    if r < 0.55:
        return json.dumps(random_scalar(rng, wild))
    if r < 0.9:
        items = [random_array_item(rng) for _ in range(rng.randrange(1, 4))]
        if any(isinstance(i, str) or isinstance(i, bool) for i in items) or not wild:
            items.append(rng.choice(STRINGS))  # friendly: always some key
        return json.dumps(items)
    if not wild:
        return json.dumps(rng.choice(STRINGS))
    return rng.choice(['{"a": 1}', "[]", "[null]", '[[1], "x"]'])


def random_sort_value(rng, wild):
    r = rng.random()
    if wild and r < 0.25:
        return rng.choice([None, '"s"', "true", "null", "[1]", '{"a": 1}', '"1"'])
    return json.dumps(rng.choice([1, 2, 3, -1, 0.5, -0.0, 1e300, 2**53 + 1]))


def random_store(rng, wild):
    """Metadata texts of a store's documents, in insertion order."""
    docs = []
    for i in range(rng.randrange(0, 40)):
        parts = []
        g = random_group_value(rng, wild)
        if g is not None:
            parts.append(f'"g": {g}')
        n = random_sort_value(rng, wild)
        if n is not None:
            parts.append(f'"n": {n}')
        parts.append(f'"o": {rng.randrange(3)}')
        if rng.random() < 0.5:
            parts.append(f'"p": {json.dumps(rng.choice(STRINGS))}')
        docs.append((f"d{i}", "{" + ", ".join(parts) + "}"))
    return docs


FILTERS = ["{}", '{"o": 1}', '{"o": {"$in": [0, 2]}}', '{"p": {"$exists": true}}']


def matches_filter(flt, meta):
    if flt == "{}":
        return True
    if flt == '{"o": 1}':
        return meta["o"] == 1
    if flt == '{"o": {"$in": [0, 2]}}':
        return meta["o"] in (0, 2)
    return "p" in meta


def test_aggregate_paths_agree_and_match_model(tmp_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    fast_applied = 0
    requests = 0
    budget_checks = 0
    for store_no in range(24):
        wild = store_no % 3 == 0
        path = str(tmp_path / f"s{store_no}")
        db = open_store(path)
        docs = random_store(rng, wild)
        # Internal ids: every insertion gets the next one; deletions keep
        # theirs; a re-added document gets a new one.
        live = {}
        next_iid = 0
        skip = ["g"] if wild and rng.random() < 0.3 else None
        for i, (ext, meta) in enumerate(docs):
            db.add(ext, "content", metadata=meta, skip_index=skip if i % 4 == 0 else None)
            live[ext] = (next_iid, json.loads(meta))
            next_iid += 1
        for ext, _ in docs:
            if rng.random() < 0.2:
                db.delete(ext)
                del live[ext]
                if rng.random() < 0.5:
                    meta = docs[rng.randrange(len(docs))][1]
                    db.add(ext, "again", metadata=meta)
                    live[ext] = (next_iid, json.loads(meta))
                    next_iid += 1
        by_iid = sorted(live.values(), key=lambda e: e[0])
        for _ in range(6):
            flt = rng.choice(FILTERS)
            sort = rng.choice(["n", "n", "id", "_id", "missing"])
            outputs = rng.sample(["n", "o", "p", "g", "zz"], rng.randrange(3))
            desc = rng.random() < 0.5
            args = (flt, "g", sort, outputs)
            context = (seed, store_no, docs, args, desc)
            general = run_path(db, "general", *args, descending=desc)
            auto = run_path(db, None, *args, descending=desc)
            fast = run_path(db, "fast", *args, descending=desc)
            requests += 1
            assert general == auto, context
            if fast != "ValueError: " + FAST_NOT_APPLICABLE:
                fast_applied += 1
                assert fast == general, context
            matching = [(iid, m) for iid, m in by_iid if matches_filter(flt, m)]
            expected = model_aggregate(matching, "g", sort, outputs, desc)
            assert_matches_model(general, expected, context)
            if fast != "ValueError: " + FAST_NOT_APPLICABLE and budget_checks < 12:
                budget_checks += 1
                kwargs = {"descending": desc}
                assert minimal_budget(db, "general", args, kwargs) == minimal_budget(
                    db, "fast", args, kwargs
                ), context
    # The comparison means something only if the fast path ran often.
    assert fast_applied >= requests // 4, (seed, fast_applied, requests)


def test_group_by_a_member_the_index_skips(store_path):
    # `id` is never indexed: grouping by it reads the stored metadata.
    db = open_store(store_path)
    add_all(
        db,
        [
            ("a", "c", None, '{"id": "k1", "n": 1}'),
            ("b", "c", None, '{"id": "k1", "n": 2}'),
            ("c", "c", None, '{"id": "k2", "n": 0}'),
        ],
    )
    for path in ("general", None):
        got = json.loads(run_path(db, path, "{}", "id", "n", ["n"]))
        assert got == [{"id": "k1", "n": 2}, {"id": "k2", "n": 0}]


def test_read_only_handle_reads_documents_replayed_from_the_log(store_path):
    writer = open_store(store_path)
    docs = [
        (f"d{i}", f"text {i} é", f"t{i}" if i % 2 else None, json.dumps({"g": f"v{i % 3}", "n": i}))
        for i in range(12)
    ]
    add_all(writer, docs)
    reader = tarnwick.Tarnwick(store_path, open_readonly_wal=True)
    expected = [(d[0], d[1], d[2] or "", d[3]) for d in docs]
    assert reader.retrieve_items("{}") == expected
    assert writer.retrieve_items("{}") == expected
    for path in ("general", "fast"):
        text = run_path(reader, path, "{}", "g", "n", ["n"])
        assert text == run_path(writer, path, "{}", "g", "n", ["n"])
        assert json.loads(text) == [{"g": "v2", "n": 11}, {"g": "v1", "n": 10}, {"g": "v0", "n": 9}]
