"""Hostile arguments for the fuzz suite: a small well-formed problem, then corruptions of it.

A case is a dict of named arguments. `problem` draws a well-formed one (values from a seeded
generator, structure from hypothesis); `corrupt` applies a few corruptions (element types, ranks,
lengths, empty tensors, extreme index values, NaN and infinity, integers at their limits) and
`place` puts every tensor into a guarded layout (a strided view into a larger buffer) so that a
write outside the tensor shows up in the buffer.
"""

import math
import os

import torch
from hypothesis import HealthCheck, event, settings
from hypothesis import strategies as st

# Cases per property; tests/fuzz/campaign.py raises it. The bounded run is derandomised so that
# it repeats exactly; a campaign draws fresh cases from its seed.
CASES = int(os.environ.get("TESSVAR_FUZZ_CASES", "800"))
fuzz_settings = settings(max_examples=CASES, deadline=None, database=None,
                         derandomize="TESSVAR_FUZZ_CASES" not in os.environ,
                         suppress_health_check=[HealthCheck.too_slow,
                                                HealthCheck.data_too_large])

# Every exception a rejected call may raise: the library's typed checks and its runtime errors
# (the factorisation's LinAlgError is a RuntimeError).
REJECTIONS = (TypeError, ValueError, IndexError, RuntimeError)

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
INDEX_EXTREMES = [-1, -2, INT32_MIN, INT32_MIN - 1, INT32_MAX, 2**31, 2**32, 2**32 + 1,
                  2**63 - 1, -(2**63)]
FLOAT_SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 1e30, -1e30, 1e-40, 3.4e38]
OTHER_DTYPES = [torch.float64, torch.float16, torch.bfloat16, torch.int32, torch.int64,
                torch.uint8, torch.bool, torch.complex64]
SENTINEL = -7.25  # fills the guard cells of float buffers; integer buffers use 123


def _quaternions(gen, count):
    q = torch.randn(count, 4, generator=gen, dtype=torch.float64)
    q[:, 3] += 4.0  # mostly small rotations, so that many edges pass the validity mask
    return q / q.norm(dim=1, keepdim=True)


@st.composite
def problem(draw, patch_sizes=(1, 2, 3, 4)):
    """A well-formed argument set shared by forward and reproject (forward needs P >= 2)."""
    frames = draw(st.integers(0, 5))
    patch_count = draw(st.integers(0, 4))
    P = draw(st.sampled_from(patch_sizes))
    edges = draw(st.integers(0, 8)) if frames and patch_count else 0
    gen = torch.Generator().manual_seed(draw(st.integers(0, 2**32 - 1)))
    uniform = lambda *shape, low=0.0, high=1.0: low + (high - low) * torch.rand(*shape,
                                                                                  generator=gen)
    poses = torch.cat([uniform(frames, 3, low=-0.3, high=0.3).double(),
                       _quaternions(gen, frames)], 1).float()
    patches = torch.empty(patch_count, 3, P, P)
    patches[:, 0] = uniform(patch_count, 1, 1, high=320.0)
    patches[:, 1] = uniform(patch_count, 1, 1, high=240.0)
    patches[:, 2] = uniform(patch_count, P, P, low=0.05, high=1.5)
    src = torch.randint(0, max(frames, 1), (edges,), generator=gen)
    dst = torch.randint(0, max(frames, 1), (edges,), generator=gen)
    ids = torch.randint(0, max(patch_count, 1), (edges,), generator=gen)
    frame_end = draw(st.integers(int(src.max().max(dst.max())) + 1 if edges else 0, frames))
    distinct = len(ids.unique())
    return dict(
        poses=poses, patches=patches,
        intrinsics=torch.tensor([[200.0, 200.0, 160.0, 120.0]]).repeat(draw(st.integers(1, 2)), 1),
        targets=torch.stack([uniform(edges, high=320.0), uniform(edges, high=240.0)], 1),
        weights=uniform(edges, 2, low=0.5, high=1.5),
        damping=uniform(draw(st.sampled_from([1, max(distinct, 1)])), low=1e-4, high=1e-2),
        src_frames=src, dst_frames=dst, patch_ids=ids,
        frame_begin=draw(st.integers(0, frame_end)), frame_end=frame_end,
        iterations=draw(st.sampled_from([INT32_MIN, -1, 0, 1, 1, 2])))


def _with_value(tensor, draw, values):
    if tensor.numel() == 0:
        return tensor
    flat = tensor.clone().reshape(-1)
    flat[draw(st.integers(0, flat.numel() - 1))] = draw(st.sampled_from(values))
    return flat.reshape(tensor.shape)


@st.composite
def corruption(draw, case):
    """One corruption of one argument of `case` (tensors by name, integers too)."""
    tensors = [k for k, v in case.items() if isinstance(v, torch.Tensor)]
    integers = [k for k, v in case.items() if isinstance(v, int)]
    name = draw(st.sampled_from(tensors + integers))
    value = case[name]
    if name in integers:
        bound = len(case["poses"].reshape(-1)) // 7 if "poses" in case else 0
        limits = [INT32_MIN, INT32_MIN + 1, -1, 0, 1, bound, bound + 1, 2**31, -(2**31) - 1]
        # INT32_MAX iterations is a valid request that takes hours, not a hostile one.
        return name, draw(st.sampled_from(limits + ([] if name == "iterations" else [INT32_MAX])))
    kind = draw(st.sampled_from(["dtype", "rank", "length", "empty", "expand", "value", "value"]))
    if kind == "dtype":
        dtype = draw(st.sampled_from([d for d in OTHER_DTYPES if d != value.dtype]))
        return name, (value.real if value.is_complex() else value).to(dtype)
    if kind == "rank":
        shape = draw(st.sampled_from(["scalar", "leading", "trailing", "flat"]))
        return name, {"scalar": lambda: value.reshape(-1)[:1].reshape(()) if value.numel()
                      else torch.zeros((), dtype=value.dtype),
                      "leading": lambda: value[None], "trailing": lambda: value[..., None],
                      "flat": lambda: value.reshape(-1)}[shape]()
    if kind == "length":
        delta = draw(st.sampled_from([-2, -1, 1, 3]))
        if delta < 0:
            return name, value[:max(len(value) + delta, 0)] if value.dim() else value
        return name, torch.cat([value, value[:1].expand(delta, *value.shape[1:])]) \
            if value.dim() and len(value) else value
    if kind == "expand":  # every row shares the memory of the first
        return name, value[:1].expand(len(value) + 1, *value.shape[1:]) \
            if value.dim() and len(value) else value
    if kind == "empty":
        return name, value.new_empty((0,) + tuple(value.shape[1:]))
    return name, _with_value(value, draw, extremes(value.dtype))


def extremes(dtype):
    """Values at the edges of what an element of `dtype` holds."""
    if dtype == torch.int64:
        return INDEX_EXTREMES
    if dtype == torch.bool:
        return [True, False]
    if dtype.is_floating_point or dtype.is_complex:
        return FLOAT_SPECIALS
    info = torch.iinfo(dtype)
    return [info.min, info.max, 0, info.max // 2 + 1] + ([-1] if info.min < 0 else [])


@st.composite
def hostile(draw, case_strategy):
    """A case with zero to three corruptions; most cases keep some structure intact."""
    case = draw(case_strategy)
    for _ in range(draw(st.sampled_from([0, 1, 1, 1, 2, 3]))):
        name, value = draw(corruption(case))
        case[name] = value
    return case


@st.composite
def layouts(draw, case):
    """Per tensor: (step, offset) of its guarded placement; step 1 offset 0 is contiguous.
    Tensors whose elements share memory keep their own layout."""
    return {k: (draw(st.sampled_from([1, 1, 2, 3])), draw(st.sampled_from([0, 0, 1, 5])))
            for k, v in case.items() if isinstance(v, torch.Tensor) and not shares_memory(v)}


def shares_memory(tensor):
    return any(stride == 0 and size > 1 for size, stride in zip(tensor.shape, tensor.stride()))


class Guarded:
    """`view` holds the values of a tensor inside `buffer`, at element step `step` after
    `offset` guard cells, with guard cells after it too; `untouched()` checks the guards."""

    def __init__(self, tensor, step, offset):
        fill = SENTINEL if tensor.dtype.is_floating_point or tensor.dtype.is_complex else 123
        count = max(tensor.numel(), 1)
        self.buffer = torch.full((offset + count * step + 3,), fill, dtype=tensor.dtype)
        strides, stride = [], step
        for size in reversed(tensor.shape):
            strides.insert(0, stride)
            stride *= max(size, 1)
        self.view = self.buffer.as_strided(tensor.shape, strides, offset)
        self.view.copy_(tensor)
        self.guards = torch.ones(len(self.buffer), dtype=torch.bool)
        self.guards.as_strided(tensor.shape, strides, offset).fill_(False)
        self.expected = self.buffer[self.guards].clone()

    def untouched(self):
        return same(self.buffer[self.guards], self.expected)


def place(case, layout):
    """The case with every tensor in its guarded layout, and the guards by name."""
    guards = {k: Guarded(case[k], *placement) for k, placement in layout.items()}
    placed = {k: guards[k].view if k in guards else v for k, v in case.items()}
    return placed, guards


def guard_intact(guards, name):
    return name not in guards or guards[name].untouched()


def call(function, placed):
    """(result, None) or (None, the exception) of function(*placed); the outcome is counted in
    hypothesis's statistics."""
    try:
        result = function(*placed.values())
    except REJECTIONS as error:
        event(f"rejected: {type(error).__name__}")
        return None, error
    event("accepted")
    return result, None


def assert_unchanged(names, placed, before, guards):
    for k in names:
        assert same(placed[k], before[k]) and guard_intact(guards, k), k


def same(a, b):
    """Bit-for-bit equality of two tensors (NaN payloads and signed zeros included)."""
    if a.shape != b.shape or a.dtype != b.dtype:
        return False
    dense = lambda x: x.resolve_conj().resolve_neg().clone(memory_format=torch.contiguous_format)
    stored = lambda x: dense(x).reshape(-1).view(torch.uint8)
    return torch.equal(stored(a), stored(b))


def snapshot(case):
    return {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in case.items()}


def contiguous(case):
    return {k: v.contiguous().clone() if isinstance(v, torch.Tensor) else v
            for k, v in case.items()}


def documented(tensor, *row, batched=True):
    """Whether `tensor` has a documented shape: (n, *row) or, when `batched`, (1, n, *row)."""
    shape = tuple(tensor.shape)
    rank = len(row) + 1
    return ((len(shape) == rank or batched and len(shape) == rank + 1 and shape[0] == 1)
            and shape[len(shape) - len(row):] == row)


def documented_camera(c):
    """poses, patches and intrinsics as forward and reproject document them."""
    P = c["patches"].shape[-1] if c["patches"].dim() else 0
    return (documented(c["poses"], 7) and documented(c["patches"], 3, P, P)
            and documented(c["intrinsics"], 4))


def in_range(index, limit):
    return index.numel() == 0 or (int(index.min()) >= 0 and int(index.max()) < limit)


def is_int32(value):
    return isinstance(value, int) and INT32_MIN <= value <= INT32_MAX


# Two tensors over the bytes of one NumPy array, as a call may receive them: slices of one
# tensor, or two storages that do not know of each other.
MEMORY = {
    "one tensor": lambda array: [torch.from_numpy(array)] * 2,
    "two from_numpy": lambda array: [torch.from_numpy(array) for _ in range(2)],
    "two frombuffer": lambda array: [torch.frombuffer(array, dtype=torch.from_numpy(array).dtype)
                                     for _ in range(2)],
}


def overlaps_itself(tensor):
    """Whether two elements of `tensor` lie at one storage offset, from the list of offsets."""
    offsets = torch.zeros((), dtype=torch.int64)
    for size, stride in zip(tensor.shape, tensor.stride()):
        offsets = offsets[..., None] + torch.arange(size) * stride
    return offsets.unique().numel() < offsets.numel()
