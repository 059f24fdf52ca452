"""metadata_memory_weight against a model written from the weight's rule."""
import json
import random

import pytest

import tarnwick
from search_models import json_weight


@pytest.mark.parametrize(
    "text,weight",
    [
        ("", 0),
        ("{}", 128),
        (json.dumps({"a": 1, "b": [2, 3]}, separators=(",", ":")), 1344),
        ('{"a":"x,y:z"}', 384),
        ("é" * 10, 80),  # bytes, not characters
    ],
)
def test_weight_table(store_path, text, weight):
    db = tarnwick.Tarnwick(store_path)
    assert db.metadata_memory_weight(text) == weight
    assert db.metadata_memory_weight(metadata_json=text) == weight


def test_weight_matches_model_on_random_json(store_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    db = tarnwick.Tarnwick(store_path)
    alphabet = '{}[],:"\\ aé1'
    for _ in range(2000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(30)))
        assert db.metadata_memory_weight(text) == json_weight(text), (seed, text)


def test_weight_rejects_non_str(store_path):
    db = tarnwick.Tarnwick(store_path)
    with pytest.raises(TypeError):
        db.metadata_memory_weight(b"{}")
