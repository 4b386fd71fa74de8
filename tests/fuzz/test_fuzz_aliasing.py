"""forward on arguments whose memory is shared: a written tensor in any strided layout, and two
arguments laid into one buffer through one storage or two. A call whose written tensor meets
itself or another argument is refused and writes nothing; any other gives the results of the same
call on contiguous copies."""

import numpy as np
import torch
from hypothesis import given
from hypothesis import strategies as st

import tessvar
from tests.fuzz import hostile as h


def forward_case():
    return h.problem(patch_sizes=(2, 3))


def outcome(args, error):
    """What a call of forward on `args` gave: the type of its error, or the written tensors."""
    return type(error) if error else (args["poses"], args["patches"])


def plain_outcome(args):
    """The outcome of the same call on contiguous copies of `args`."""
    copies = h.contiguous(args)
    return outcome(copies, h.call(tessvar.forward, copies)[1])


def same_outcome(a, b):
    if isinstance(a, type) or isinstance(b, type):
        return a is b
    return all(h.same(x.contiguous(), y) for x, y in zip(a, b))


@st.composite
def strides(draw, shape):
    """Strides for `shape`: those of a dense layout with the dimensions in some order, each
    padded, and then perhaps one of them nudged, which often makes elements meet."""
    order = draw(st.permutations(range(len(shape))))
    result, stride = [0] * len(shape), 1
    for d in reversed(order):
        result[d] = stride
        stride *= max(shape[d], 1) + draw(st.sampled_from([0, 0, 1, 2]))
    if draw(st.booleans()):
        d = draw(st.integers(0, len(shape) - 1))
        result[d] = max(result[d] + draw(st.sampled_from([-3, -2, -1, 1, 2])), 0)
    return result


@h.fuzz_settings
@given(data=st.data())
def test_written_tensor_is_refused_exactly_when_its_elements_meet(data):
    case = data.draw(forward_case())
    name = data.draw(st.sampled_from(["poses", "patches"]))
    value = case[name]
    layout = data.draw(strides(value.shape))
    extent = 1 + sum((n - 1) * s for n, s in zip(value.shape, layout)) if value.numel() else 0
    buffer = torch.full((extent + 2,), h.SENTINEL)
    laid_out = dict(case, **{name: buffer.as_strided(value.shape, layout, 1)})
    meets = h.overlaps_itself(laid_out[name])
    if not meets:
        laid_out[name].copy_(value)
    expected = None if meets else plain_outcome(laid_out)
    before = buffer.clone()
    _, error = h.call(tessvar.forward, laid_out)
    if meets:
        assert isinstance(error, ValueError) and f"{name} has elements that share" in str(error)
        assert h.same(buffer, before)
    else:
        assert same_outcome(outcome(laid_out, error), expected)


def byte_range(tensor):
    """The addresses from a tensor's first byte to the end of its last element."""
    first = tensor.data_ptr()
    return first, first + (1 + sum((n - 1) * s for n, s in zip(tensor.shape, tensor.stride()))) \
        * tensor.element_size()


@st.composite
def laid_over(draw):
    """A case with a written tensor and another argument in one byte buffer, each with its
    elements some steps apart: the second starts a few words into the first, so that they
    interleave or meet, or right after it."""
    case = draw(forward_case())
    written = draw(st.sampled_from(["poses", "patches"]))
    other = draw(st.sampled_from([k for k, v in case.items()
                                  if isinstance(v, torch.Tensor) and k != written]))
    first, second = draw(st.permutations([written, other]))
    steps = {k: draw(st.sampled_from([1, 1, 2])) for k in (first, second)}
    first_bytes = 8 * draw(st.integers(0, 2))
    first_end = first_bytes + case[first].numel() * steps[first] * case[first].element_size()
    second_bytes = draw(st.sampled_from([8 * draw(st.integers(0, 12)),
                                         -(-first_end // 8) * 8 + 8 * draw(st.integers(0, 1))]))
    starts = {first: first_bytes, second: second_bytes}
    words = (second_bytes + first_end) // 8 + case[second].numel() * steps[second] + 2
    array = np.zeros(8 * words, dtype=np.uint8)
    placed = dict(case)
    memories = h.MEMORY[draw(st.sampled_from(sorted(h.MEMORY)))](array)
    for k, memory in zip((first, second), memories):
        dense = torch.empty(case[k].shape).stride()
        placed[k] = memory.view(case[k].dtype).as_strided(
            case[k].shape, [s * steps[k] for s in dense], starts[k] // case[k].element_size())
        placed[k].copy_(case[k])
    return placed, written, other, array


@h.fuzz_settings
@given(arranged=laid_over())
def test_arguments_over_common_bytes_are_refused_and_apart_ones_give_the_plain_results(arranged):
    """The documented rule: a written tensor whose bytes, from its first to the end of its last
    element, intersect those of another argument is refused, however the two reach the call."""
    placed, written, other, array = arranged
    empty = placed[written].numel() == 0 or placed[other].numel() == 0
    (a_first, a_end), (b_first, b_end) = byte_range(placed[written]), byte_range(placed[other])
    meet = not empty and a_first < b_end and b_first < a_end
    expected = None if meet else plain_outcome(placed)
    before = array.copy()
    _, error = h.call(tessvar.forward, placed)
    if meet:
        assert isinstance(error, ValueError), error
        assert f"{written} and {other} share memory" in str(error) \
            or f"{other} and {written} share memory" in str(error)
        assert np.array_equal(array, before)
    else:
        assert same_outcome(outcome(placed, error), expected)
