"""Random sequences of writes against a plain Python model of the store,
checked live and again after the log is replayed by a reopen."""
import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarnwick

IDS = st.sampled_from([f"d{i}" for i in range(12)] + ["ünï", ""])
WORDS = st.sampled_from(["alpha", "beta", "Gamma", "δέλτα", "x", "2024-01-15"])
TEXT = st.lists(WORDS, max_size=6).map(" ".join)
META = st.fixed_dictionaries(
    {},
    optional={
        "n": st.integers(-3, 3) | st.floats(-2, 2, allow_nan=False),
        "tag": st.sampled_from(["red", "blue"]),
        "tags": st.lists(st.sampled_from(["a", "b", "c"]), max_size=2),
    },
)

ADD = st.tuples(st.just("add"), IDS, TEXT, st.none() | TEXT, META)
BATCH = st.tuples(st.just("batch"), st.lists(st.tuples(IDS, TEXT, META), max_size=5))
DELETE = st.tuples(st.just("delete"), IDS)
BY_FILTER = st.tuples(
    st.just("by_filter"),
    st.sampled_from(['{"tag": "red"}', '{"n": {"$gt": 0}}', '{"tags": "b"}', '{"n": null}']),
)


def matches(flt, meta, known_fields):
    f = json.loads(flt)
    ((field, cond),) = f.items()
    value = meta.get(field)
    if isinstance(cond, dict):
        return isinstance(value, (int, float)) and value > cond["$gt"]
    if cond is None:
        # Null matches absent values only for a field the index has seen.
        return field in known_fields and value is None
    if isinstance(value, list):
        return cond in value
    return value == cond


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(ops=st.lists(st.one_of(ADD, BATCH, DELETE, BY_FILTER), max_size=25))
def test_writes_match_model_and_survive_reopen(tmp_path_factory, ops):
    path = str(tmp_path_factory.mktemp("model") / "store")
    store = tarnwick.Tarnwick(path, wal_sync_interval_ms=0)
    model = {}  # id -> (content, metadata)
    known = set()  # metadata fields of every document ever inserted
    for op in ops:
        if op[0] == "add":
            _, id, content, title, meta = op
            store.add(id, content, title, json.dumps(meta))
            if id not in model:
                model[id] = (content, meta)
                known.update(meta)
        elif op[0] == "batch":
            docs = op[1]
            store.add_batch([d[0] for d in docs], [d[1] for d in docs],
                            metadatas=[json.dumps(d[2]) for d in docs])
            for id, content, meta in docs:
                if id not in model:
                    model[id] = (content, meta)
                    known.update(meta)
        elif op[0] == "delete":
            store.delete(op[1])
            model.pop(op[1], None)
        else:
            doomed = [i for i, (_, m) in model.items() if matches(op[1], m, known)]
            assert store.delete_by_filter(op[1]) == len(doomed)
            for i in doomed:
                del model[i]

    def check(s):
        assert s.count() == len(model)
        for id in [f"d{i}" for i in range(12)] + ["ünï", ""]:
            expected = model.get(id)
            assert s.get_content(id) == (expected[0] if expected else None)
            assert s.exists(json.dumps({"id": id})) == (expected is not None)

    check(store)
    del store
    check(tarnwick.Tarnwick(path, wal_sync_interval_ms=0))
