import math

import pytest
import torch

import tessvar


def chains_by_brute_force(group_keys, order_keys):
    """Neighbours from first principles: sort each group's edges by (order key, edge index)."""
    prev = [-1] * len(group_keys)
    nxt = [-1] * len(group_keys)
    for key in set(group_keys):
        chain = sorted((order_keys[e], e) for e in range(len(group_keys)) if group_keys[e] == key)
        for (_, a), (_, b) in zip(chain, chain[1:]):
            nxt[a], prev[b] = b, a
    return prev, nxt


@pytest.mark.parametrize(
    "group_keys, order_keys, prev, nxt",
    [
        ([5], [0], [-1], [-1]),
        ([1, 1, 1, 1], [0, 1, 2, 3], [-1, 0, 1, 2], [1, 2, 3, -1]),
        ([1, 1, 1], [7, 5, 6], [2, -1, 1], [-1, 2, 0]),
        ([4, 4, 4], [2, 2, 2], [-1, 0, 1], [1, 2, -1]),
        ([3, 9, 3, 9], [0, 0, 1, 1], [-1, -1, 0, 1], [2, 3, -1, -1]),
        ([-7, 2**40, -7, 2**40], [1, 1, 0, 0], [2, 3, -1, -1], [-1, -1, 0, 1]),
    ],
    ids=["single", "increasing", "reordered", "ties", "two-groups", "negative-and-huge-keys"],
)
def test_worked_chains(device, group_keys, order_keys, prev, nxt):
    result = tessvar.neighbors(torch.tensor(group_keys, device=device),
                               torch.tensor(order_keys, device=device))
    assert isinstance(result, list) and len(result) == 2
    # On the keys' device, whatever the current CUDA device.
    assert all(t.dtype == torch.int64 and t.device == device for t in result)
    assert result[0].tolist() == prev
    assert result[1].tolist() == nxt


@pytest.mark.parametrize("seed", range(4))
def test_random_chains_match_brute_force(device, seed):
    g = torch.Generator().manual_seed(seed)
    edges = 500
    # Few distinct order keys, so ties are frequent and must go by edge index.
    group_keys = torch.randint(-3, 12, (edges,), generator=g) * 1000003
    order_keys = torch.randint(0, 20, (edges,), generator=g)
    prev, nxt = tessvar.neighbors(group_keys.to(device), order_keys.to(device))
    expected = chains_by_brute_force(group_keys.tolist(), order_keys.tolist())
    assert (prev.tolist(), nxt.tolist()) == expected


@pytest.mark.parametrize(
    "group_keys",
    [
        torch.tensor([0.5, 2.0, 0.5, 2.0]),
        torch.tensor([True, False, True, False]),
        torch.tensor([3, 9, 3, 9], dtype=torch.int32),
    ],
    ids=["float", "bool", "int32"],
)
def test_any_key_type_that_groups(device, group_keys):
    prev, nxt = tessvar.neighbors(group_keys.to(device), torch.tensor([0, 0, 1, 1], device=device))
    assert prev.tolist() == [-1, -1, 0, 1]
    assert nxt.tolist() == [2, 3, -1, -1]


def test_no_edges(device):
    empty = torch.zeros(0, dtype=torch.int64, device=device)
    prev, nxt = tessvar.neighbors(empty, empty)
    assert prev.shape == (0,) and nxt.shape == (0,)
    assert prev.dtype == nxt.dtype == torch.int64
    assert prev.device == nxt.device == device


@pytest.mark.parametrize("call", [tessvar.neighbors, torch.ops.tessvar.neighbors],
                         ids=["module", "operator"])
def test_meta_keys_give_meta_results(call):
    prev, nxt = call(torch.empty(5, device="meta"), torch.empty(7, dtype=torch.int64, device="meta"))
    assert prev.device.type == nxt.device.type == "meta"
    assert prev.shape == nxt.shape == (5,) and prev.dtype == nxt.dtype == torch.int64


def other_devices(device):
    """Devices that are not `device`: meta always, the CPU or the first GPU when there is one."""
    others = [torch.device("meta")] + [torch.device("cpu")] * (device.type != "cpu")
    if device.type == "cpu" and torch.cuda.is_available():
        others.append(torch.device("cuda:0"))
    return others


@pytest.mark.parametrize("call", [tessvar.neighbors, torch.ops.tessvar.neighbors],
                         ids=["module", "operator"])
@pytest.mark.parametrize("moved", ["group_keys", "order_keys"])
def test_keys_on_two_devices_are_refused(device, call, moved):
    for other in other_devices(device):
        keys = {"group_keys": torch.tensor([3, 9, 3, 9], device=device),
                "order_keys": torch.tensor([0, 0, 1, 1], device=device)}
        keys[moved] = keys[moved].to(other)
        group, order = keys["group_keys"].device, keys["order_keys"].device
        with pytest.raises(ValueError, match=f"order_keys is on {order} but group_keys is on {group}"):
            call(keys["group_keys"], keys["order_keys"])


def test_inputs_are_not_modified_and_views_are_read_by_value(device):
    base = torch.tensor([[3, 0], [9, 0], [3, 1], [9, 1]], device=device)
    group_keys, order_keys = base[:, 0], base[:, 1]  # strided views
    before = base.clone()
    prev, nxt = tessvar.neighbors(group_keys, order_keys)
    assert torch.equal(base, before)
    assert prev.tolist() == [-1, -1, 0, 1] and nxt.tolist() == [2, 3, -1, -1]


@pytest.mark.parametrize(
    "group_keys, order_keys, error, message",
    [
        (torch.tensor([1, 1, 1]), torch.tensor([0, 1]), ValueError, "order_keys has 2 entries"),
        (torch.tensor([[1, 1], [2, 2]]), torch.tensor([0, 1]), ValueError,
         r"group_keys must be one-dimensional, got shape \[2, 2\]"),
        (torch.tensor(1), torch.tensor([0, 1]), ValueError,
         r"group_keys must be one-dimensional, got shape \[\]"),
        (torch.tensor([1, 1]), torch.tensor([[0, 1]]), ValueError,
         r"order_keys must be one-dimensional, got shape \[1, 2\]"),
        (torch.tensor([1, 1]), torch.tensor(0), ValueError, "order_keys must be one-dimensional"),
        (torch.tensor([1, 1]), torch.tensor([0.0, 1.0]), TypeError,
         "order_keys must hold Long, got Float"),
        (torch.tensor([1, 1]), torch.tensor([0, 1], dtype=torch.int32), TypeError,
         "order_keys must hold Long, got Int"),
    ],
    ids=["order-keys-too-short", "2d-group-keys", "0d-group-keys", "2d-order-keys",
         "0d-order-keys", "float-order-keys", "int32-order-keys"],
)
def test_rejected_inputs(device, group_keys, order_keys, error, message):
    with pytest.raises(error, match=message):
        tessvar.neighbors(group_keys.to(device), order_keys.to(device))


FLOAT8 = [torch.float8_e4m3fn, torch.float8_e4m3fnuz, torch.float8_e5m2, torch.float8_e5m2fnuz,
          torch.float8_e5m3fnu, torch.float8_e8m0fnu]
PARTS = {torch.complex32: torch.float16, torch.bcomplex32: torch.bfloat16,
         torch.complex64: torch.float32, torch.complex128: torch.float64}
COMPARABLE = [torch.bool, torch.uint8, torch.int8, torch.int16, torch.uint16, torch.int32,
              torch.uint32, torch.int64, torch.uint64, torch.float16, torch.bfloat16,
              torch.float32, torch.float64, *FLOAT8, *PARTS]


def value_bytes(dtype, count, g):
    """Distinct-ish values of `dtype` as rows of bytes: random bit patterns (NaNs of several
    payloads among them), and for floating types both zeros, NaN and the infinities as the type
    rounds them; complex values pair every real part with every imaginary part."""
    if dtype in PARTS:
        part = value_bytes(PARTS[dtype], count, g)
        pairs = torch.cartesian_prod(torch.arange(len(part)), torch.arange(len(part)))
        return torch.cat([part[pairs[:, 0]], part[pairs[:, 1]]], 1)
    if dtype == torch.bool:
        return torch.tensor([[0], [1]], dtype=torch.uint8)
    rows = torch.randint(0, 256, (count, dtype.itemsize), dtype=torch.uint8, generator=g)
    if dtype.is_floating_point:
        special = torch.tensor([0.0, -0.0, math.nan, math.inf, -math.inf, 1.0]).to(dtype)
        rows = torch.cat([rows, special.view(torch.uint8).reshape(-1, dtype.itemsize)])
    return rows


@pytest.mark.parametrize("dtype", COMPARABLE, ids=str)
def test_every_comparable_key_type_groups_by_equality(device, dtype):
    """Keys compare as Python's == compares their values: every NaN stands alone, -0.0 equals
    0.0, complex keys are equal when both parts are."""
    g = torch.Generator().manual_seed(COMPARABLE.index(dtype))
    pool = value_bytes(dtype, 5, g)
    edges = 300
    group_keys = pool[torch.randint(0, len(pool), (edges,), generator=g)].view(dtype)[:, 0]
    order_keys = torch.randint(0, 6, (edges,), generator=g)
    values = group_keys.tolist()
    assert len(set(values)) < edges  # groups of several edges to chain
    prev, nxt = tessvar.neighbors(group_keys.to(device), order_keys.to(device))
    assert (prev.tolist(), nxt.tolist()) == chains_by_brute_force(values, order_keys.tolist())


def test_complex_keys_read_through_their_conjugate_bit(device):
    # Read as 1 + 2j, 1 - 2j, 1 + 2j: edges 0 and 2 form a chain, edge 2 first.
    keys = torch.tensor([1 + 2j, 1 - 2j, 1 + 2j, 1 - 2j], device=device).conj()[1:]
    prev, nxt = tessvar.neighbors(keys, torch.tensor([2, 1, 0], device=device))
    assert (prev.tolist(), nxt.tolist()) == ([2, -1, -1], [-1, -1, 0])


@pytest.mark.parametrize("call", [tessvar.neighbors, torch.ops.tessvar.neighbors],
                         ids=["module", "operator"])
@pytest.mark.parametrize("dtype, name", [(torch.bits8, "Bits8"), (torch.bits16, "Bits16"),
                                         (torch.uint4, "UInt4"), (torch.int1, "Int1"),
                                         (torch.float4_e2m1fn_x2, "Float4_e2m1fn_x2")], ids=str)
@pytest.mark.parametrize("on_meta", [False, True], ids=["real", "meta"])
def test_keys_without_comparable_values_are_refused(device, call, dtype, name, on_meta):
    where = torch.device("meta") if on_meta else device
    group_keys = torch.empty(3, dtype=dtype, device=where)
    with pytest.raises(TypeError, match=f"neighbors cannot group group_keys of element type "
                                        f"{name}: it takes bool, integer, floating or complex"):
        call(group_keys, torch.zeros(3, dtype=torch.int64, device=where))


@pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor")
def test_quantized_keys_are_refused_by_the_dispatcher():
    keys = torch.quantize_per_tensor(torch.tensor([0.1, 0.2]), 0.1, 0, torch.qint8)
    with pytest.raises(NotImplementedError, match="tessvar::neighbors.*QuantizedCPU"):
        tessvar.neighbors(keys, torch.arange(2))
