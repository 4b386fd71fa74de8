"""Arguments on two devices, of every element type, and integers of every kind: each call gives
the result of the same call on well-formed arguments or is refused with an error that names the
argument, and a refused call writes nothing."""

import decimal
import math
import re

import numpy as np
import pytest
import torch
from hypothesis import given, settings
from hypothesis import strategies as st

import tessvar
from tests.fuzz import hostile as h
from tests.fuzz.test_fuzz_forward import forward_case
from tests.fuzz.test_fuzz_neighbors import chains
from tests.fuzz.test_fuzz_reproject import reproject_case
from tests.test_neighbors import COMPARABLE

# complex32 and bcomplex32 warn that their support is experimental.
pytestmark = pytest.mark.filterwarnings("ignore:.*support is experimental")

# Every element type torch has, but the quantized ones, which the dispatcher refuses before any
# of tessvar's checks.
DTYPES = sorted((d for d in vars(torch).values()
                 if isinstance(d, torch.dtype) and not str(d).startswith("torch.q")), key=str)
OTHER_DEVICES = ["meta"] + ["cuda"] * torch.cuda.is_available()
DEVICE_ERROR = re.compile(r"(\w+) is on (\S+) but (\w+) is on (\S+)")
# The families here are small (a type, a device, an argument): a quarter of the cases covers them.
quarter = settings(h.fuzz_settings, max_examples=max(h.CASES // 4, 1))


def of_dtype(values, dtype):
    """`values` as `dtype` where torch converts to it, else an uninitialised tensor of its shape."""
    try:
        return values.to(dtype)
    except (RuntimeError, TypeError, NotImplementedError):
        return torch.empty(values.shape, dtype=dtype)


def special_bytes(dtype):
    """Both zeros, a NaN and 1 in `dtype`, as stored, for the types that have them."""
    if dtype.is_complex:
        values = torch.tensor([0j, complex(-0.0, 0.0), complex(0.0, -0.0), complex(math.nan, 0),
                               1j])
    elif dtype.is_floating_point and dtype != torch.float4_e2m1fn_x2:
        values = torch.tensor([0.0, -0.0, math.nan, 1.0])
    else:
        return []
    stored = values.to(dtype).view(torch.uint8).reshape(len(values), -1)
    return [bytes(row.tolist()) for row in stored]


@st.composite
def keys_of(draw, dtype, edges):
    """`edges` keys of `dtype` drawn from a few bit patterns, so that groups form."""
    if dtype not in COMPARABLE:
        return torch.empty(edges, dtype=dtype)
    size = dtype.itemsize
    specials = special_bytes(dtype) or [bytes(size)]
    pattern = st.sampled_from([b"\x00", b"\x01"]) if dtype == torch.bool else \
        st.binary(min_size=size, max_size=size) | st.sampled_from(specials)
    pool = draw(st.lists(pattern, min_size=1, max_size=4))
    raw = b"".join(draw(st.lists(st.sampled_from(pool), min_size=edges, max_size=edges)))
    return torch.tensor(list(raw), dtype=torch.uint8).view(dtype)


@quarter
@given(data=st.data())
def test_neighbors_groups_every_comparable_key_type_and_names_the_others(data):
    edges = data.draw(st.integers(0, 10))
    group_type = data.draw(st.sampled_from(DTYPES))
    order_type = data.draw(st.sampled_from([torch.int64] * 3 + DTYPES))
    group_keys = data.draw(keys_of(group_type, edges))
    orders = torch.tensor(data.draw(st.lists(st.integers(-3, 3), min_size=edges,
                                             max_size=edges)), dtype=torch.int64)
    order_keys = of_dtype(orders, order_type)
    before = group_keys.clone(), order_keys.clone()
    result, error = h.call(tessvar.neighbors, {"group_keys": group_keys, "order_keys": order_keys})
    assert h.same(group_keys, before[0]) and h.same(order_keys, before[1])
    if group_type not in COMPARABLE:
        assert isinstance(error, TypeError)
        assert str(error).startswith("neighbors cannot group group_keys of element type")
    elif order_type != torch.int64:
        assert isinstance(error, TypeError) and str(error).startswith("order_keys must hold Long")
    else:
        assert error is None
        assert ([e.tolist() for e in result]) == list(chains(group_keys, orders))


FORWARD = [tessvar.forward, "poses patches intrinsics targets weights damping src_frames "
           "dst_frames patch_ids".split()]
REPROJECT = [tessvar.reproject, "poses patches intrinsics src_frames dst_frames patch_ids".split()]
NEIGHBORS = [tessvar.neighbors, ["group_keys", "order_keys"]]


@st.composite
def call_case(draw):
    """A function, its tensor arguments' names and a well-formed case for it."""
    function, names = draw(st.sampled_from([FORWARD, REPROJECT, NEIGHBORS]))
    if function is tessvar.neighbors:
        case = draw(forward_case())
        case = {"group_keys": case["patch_ids"], "order_keys": case["dst_frames"]}
    elif function is tessvar.reproject:
        case = draw(reproject_case())
    else:
        case = draw(forward_case())
    return function, names, case


def assert_refused_unwritten(function, case, error_type, message):
    """`function` on `case` raises `error_type` matching `message`; the CPU tensors keep every
    bit. Returns the exception."""
    before = h.snapshot(case)
    result, error = h.call(function, case)
    assert isinstance(error, error_type) and re.match(message, str(error)), (error, message)
    for name, value in case.items():
        if isinstance(value, torch.Tensor) and value.device.type == "cpu":
            assert h.same(value, before[name]), name
    return error


@quarter
@given(data=st.data())
def test_arguments_on_two_devices_are_refused_naming_both(data):
    function, names, case = data.draw(call_case())
    other = data.draw(st.sampled_from(OTHER_DEVICES))
    moved = data.draw(st.sets(st.sampled_from(names), min_size=1, max_size=len(names) - 1))
    case = {k: v.to(other) if k in moved else v for k, v in case.items()}
    error = assert_refused_unwritten(function, case, ValueError, DEVICE_ERROR.pattern)
    named, named_device, first, first_device = DEVICE_ERROR.match(str(error)).groups()
    assert str(case[named].device) == named_device and str(case[first].device) == first_device
    assert named_device != first_device


@quarter
@given(data=st.data())
def test_a_tensor_of_another_element_type_is_refused_naming_it(data):
    function, names, case = data.draw(call_case())
    name = data.draw(st.sampled_from(names))
    if function is tessvar.neighbors:
        name = "order_keys"  # group_keys take any comparable type: the test above
    wanted = case[name].dtype
    dtype = data.draw(st.sampled_from([d for d in DTYPES if d != wanted]))
    case[name] = of_dtype(case[name], dtype)
    expected = {torch.float32: "Float", torch.int64: "Long"}[wanted]
    assert_refused_unwritten(function, case, TypeError, f"{name} must hold {expected}, got ")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NOT_INTS = [1.0, -0.0, math.nan, np.float32(2.0), np.float64(1.0), torch.tensor(1.0),
            torch.tensor([1, 2]), decimal.Decimal(1), None, "1", 1 + 0j, [1]]
BEYOND_32_BITS = [2**31, -(2**31) - 1, 2**32, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**100]


@quarter
@given(data=st.data())
def test_integer_arguments_of_every_kind(data):
    """The module's forward names a refused integer and what it must be (TypeError); an accepted
    one gives the result of the plain int. The operator refuses 64-bit values beyond 32 bits
    with ValueError and wider ones, in PyTorch's argument parsing, with RuntimeError; both name
    the argument."""
    case = data.draw(forward_case())
    name = data.draw(st.sampled_from(["frame_begin", "frame_end", "iterations"]))
    kind = data.draw(st.sampled_from(["not an int", "beyond 32 bits", "index"]))
    if kind == "not an int":
        value = data.draw(st.sampled_from(NOT_INTS))
        assert_refused_unwritten(tessvar.forward, {**case, name: value}, TypeError,
                                 rf"forward\(\): {name} must be an int, got ")
    elif kind == "beyond 32 bits":
        value = data.draw(st.sampled_from(BEYOND_32_BITS))
        wrapped = data.draw(st.sampled_from([value, Index(value)]))
        assert_refused_unwritten(tessvar.forward, {**case, name: wrapped}, TypeError,
                                 rf"forward\(\): {name} must be within the signed 32-bit range")
        if -(2**63) <= value < 2**63:
            error, message = ValueError, f"{name} is {value}, outside the 32-bit range"
        else:
            error, message = RuntimeError, (f"tessvar::forward\\(\\) Expected a value of type "
                                            f"'int' for argument '{name}'")
        assert_refused_unwritten(torch.ops.tessvar.forward, {**case, name: value}, error,
                                 message)
    else:
        plain = case[name]
        kinds = [Index(plain), np.int64(plain), np.int32(plain), torch.tensor(plain)]
        value = data.draw(st.sampled_from(kinds + [bool(plain)] * (plain in (0, 1))))
        given_kind, reference = h.snapshot({**case, name: value}), h.snapshot(case)
        _, error = h.call(tessvar.forward, given_kind)
        _, reference_error = h.call(tessvar.forward, reference)
        assert type(error) is type(reference_error)
        assert all(h.same(given_kind[k], reference[k]) for k in ["poses", "patches"])
