"""neighbors on hostile keys: chains that match a brute-force oracle, or an exception; the keys
are never written."""

import torch
from hypothesis import given
from hypothesis import strategies as st

import tessvar
from tests.fuzz import hostile as h

KEY_DTYPES = [torch.int64, torch.int32, torch.uint8, torch.bool, torch.float32, torch.float64,
              torch.float16, torch.complex64]
KEY_VALUES = [0, 1, 3, -1, h.INT32_MIN, 2**62, float("nan"), -0.0, float("inf")]


@st.composite
def keys(draw):
    edges = draw(st.integers(0, 12))
    group = torch.tensor(draw(st.lists(st.sampled_from(KEY_VALUES), min_size=edges,
                                       max_size=edges)), dtype=torch.float64)
    dtype = draw(st.sampled_from(KEY_DTYPES))
    group = group.to(dtype) if dtype.is_floating_point or dtype.is_complex else \
        group.nan_to_num(0, 0, 0).to(torch.int64).to(dtype)
    order_values = st.sampled_from(h.INDEX_EXTREMES + [0, 1, 2, 3])
    order = torch.tensor(draw(st.lists(order_values, min_size=edges, max_size=edges)),
                         dtype=torch.int64)
    case = {"group_keys": group, "order_keys": order}
    for _ in range(draw(st.sampled_from([0, 0, 1, 2]))):
        name, value = draw(h.corruption(case))
        case[name] = value
    return case


def chains(group_keys, order_keys):
    """prev and next edge of every edge, from sorting each group by (order key, edge index);
    values compare by ==, so every NaN is a group of its own."""
    values = group_keys.tolist()
    prev, nxt = [-1] * len(values), [-1] * len(values)
    for e, key in enumerate(values):
        mates = sorted((int(order_keys[m]), m) for m, other in enumerate(values)
                       if m == e or other == key)
        position = mates.index((int(order_keys[e]), e))
        prev[e] = mates[position - 1][1] if position > 0 else -1
        nxt[e] = mates[position + 1][1] if position + 1 < len(mates) else -1
    return prev, nxt


def well_formed(c):
    group, order = c["group_keys"], c["order_keys"]
    return (group.dim() == 1 and order.dim() == 1
            and order.dtype == torch.int64 and len(order) >= len(group))


@h.fuzz_settings
@given(data=st.data())
def test_neighbors_returns_chains_or_raises(data):
    case = data.draw(keys())
    placed, guards = h.place(case, data.draw(h.layouts(case)))
    before = h.snapshot(placed)
    result, error = h.call(tessvar.neighbors, placed)
    h.assert_unchanged(case, placed, before, guards)
    assert (error is None) == well_formed(case)
    if error:
        return
    prev, nxt = result
    assert prev.dtype == nxt.dtype == torch.int64
    assert (prev.tolist(), nxt.tolist()) == chains(case["group_keys"], case["order_keys"])
