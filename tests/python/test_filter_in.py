"""`$in` and `$nin` with repeated values: a set, whatever the repetitions.

Checked against a set model written here on random documents and random
value lists (strings, integers written two ways, booleans, null and values
that no document holds), each list repeated many times over."""
import json
import random

import pytest

import tarnwick

VALUES = ["a", "b", "c", 1, 2, 3.5, True, False, None]


def model_value(doc_meta, key="k"):
    return doc_meta.get(key, None)


def same_json_value(a, b):
    # JSON equality as the filter language has it: booleans are not numbers.
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) == float(b)
    return a == b


def model_in(meta, values):
    v = model_value(meta)
    return any(same_json_value(v, x) for x in values)


@pytest.mark.parametrize("seed", [random.randrange(1 << 30) for _ in range(3)])
def test_repeated_values_answer_as_the_set(store_path, seed):
    print("seed", seed)
    rng = random.Random(seed)
    s = tarnwick.Tarnwick(store_path, wal_sync_interval_ms=0)
    metas = {}
    for i in range(300):
        meta = {} if rng.random() < 0.1 else {"k": rng.choice(VALUES)}
        metas[f"d{i}"] = meta
    s.add_batch(list(metas), ["text"] * len(metas), metadatas=[json.dumps(m) for m in metas.values()])
    for _ in range(8):
        chosen = rng.sample(VALUES + ["zz", 99], rng.randint(1, 5))
        values = [rng.choice(chosen) for _ in range(rng.randint(1, 20000))]
        texts = [json.dumps(v) for v in values]
        # Integers also as 1.0 / 2e0: one value written two ways.
        texts = [t + ".0" if t in ("1", "2") and rng.random() < 0.5 else t for t in texts]
        in_filter = '{"k": {"$in": [' + ",".join(texts) + "]}}"
        nin_filter = '{"k": {"$nin": [' + ",".join(texts) + "]}}"
        want_in = sorted(i for i, m in metas.items() if model_in(m, values))
        got_in = sorted(r[0] for r in s.retrieve_items(in_filter))
        assert got_in == want_in, (seed, chosen)
        got_nin = sorted(r[0] for r in s.retrieve_items(nin_filter))
        assert got_nin == sorted(set(metas) - set(want_in)), (seed, chosen)
        assert s.exists(in_filter) == bool(want_in)
