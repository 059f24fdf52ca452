"""The merge of aggregate_unique over shards: each shard sends its own
representative per group (with the sort field added to the output); the
merge keeps, per group, the one the single store's rule prefers, in the
single store's order of JSON values."""

import functools
import json
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

AGGREGATE_BUDGET_ERROR = "aggregate result exceeds max_result_bytes"


def _rank(v: Any) -> int:
    if isinstance(v, bool):
        return 2
    if isinstance(v, (int, float)):
        return 0
    if isinstance(v, str):
        return 1
    return 3  # null, arrays and objects compare equal


def _number(v: Any) -> float:
    x = float(v)
    return x if math.isfinite(x) else 0.0


def json_sort_cmp(a: Any, b: Any) -> int:
    ra, rb = _rank(a), _rank(b)
    if ra != rb:
        return -1 if ra < rb else 1
    if ra == 0:
        x, y = _number(a), _number(b)
    elif ra == 1:
        x, y = a.encode("utf-8", "surrogatepass"), b.encode("utf-8", "surrogatepass")
    elif ra == 2:
        x, y = a, b
    else:
        return 0
    return (x > y) - (x < y)


def group_keys(value: Any) -> List[str]:
    def key(v: Any) -> Optional[str]:
        if isinstance(v, bool):
            return "b:" + ("true" if v else "false")
        if isinstance(v, (int, float)):
            return "n:" + repr(_number(v) + 0.0)  # -0 groups with +0
        if isinstance(v, str):
            return "s:" + v
        return None

    items = value if isinstance(value, list) else [value]
    return [k for k in (key(v) for v in items) if k is not None]


def merge_groups(parts: Sequence[List[Dict[str, Any]]], group_by_field: str, sort_by_field: str,
                 output_fields: Sequence[str], descending: bool,
                 budget: Optional[int]) -> str:
    d = 1 if descending else -1
    entries: Dict[str, Tuple[Any, Dict[str, Any]]] = {}
    order: List[str] = []
    for part in parts:
        for obj in part:
            s = obj.get(sort_by_field)
            for k in group_keys(obj.get(group_by_field)):
                held = entries.get(k)
                if held is None:
                    order.append(k)
                    entries[k] = (s, obj)
                elif json_sort_cmp(s, held[0]) == d:
                    entries[k] = (s, obj)
    chosen = [entries[k] for k in order]

    def by_sort_value(x: Tuple[Any, Dict[str, Any]], y: Tuple[Any, Dict[str, Any]]) -> int:
        return json_sort_cmp(x[0], y[0])

    chosen.sort(key=functools.cmp_to_key(by_sort_value), reverse=descending)
    keep = set(output_fields) | {group_by_field}
    out = [{f: v for f, v in obj.items() if f in keep} for _, obj in chosen]
    text = json.dumps(out, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    if budget is not None and 4 * len(text.encode("utf-8", "surrogatepass")) > budget:
        raise ValueError(AGGREGATE_BUDGET_ERROR)
    return text
