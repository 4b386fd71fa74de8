"""Arguments whose memory is unusual: PyTorch's negative and conjugate bits, arguments that share
memory, and elements further apart than 32-bit offsets reach. Each is refused before anything is
written, or read as its values say."""

import textwrap

import numpy as np
import pytest
import torch

import tessvar
from sim.scene import make_scene
from tests.child import SANITIZED, run_child
from tests.fuzz.hostile import MEMORY, overlaps_itself

ops = torch.ops.tessvar
NAMES = ["poses", "patches", "intrinsics", "targets", "weights", "damping", "src_frames",
         "dst_frames", "patch_ids", "frame_begin", "frame_end", "iterations"]
CALLS = {"module": tessvar.forward, "operator": ops.forward}


def scene():
    return make_scene(frames=6, patches_per_frame=8, radius=2, noise=0.5, seed=0)


def forward_args(s):
    return dict(zip(NAMES, s.forward_args(1e-4, 1, None, 2)))


def negated_view(x):
    """A tensor with PyTorch's negative bit whose values are those of x."""
    if x.dtype.is_floating_point:
        view = torch.complex(torch.zeros_like(x), -x).conj().imag
    else:
        view = torch._neg_view(-x)
    assert view.is_neg() and torch.equal(view, x)
    return view


# ---- PyTorch's negative and conjugate bits


@pytest.mark.parametrize("way", CALLS)
@pytest.mark.parametrize("name", ["poses", "patches"])
def test_written_tensor_with_the_negative_bit_is_refused_unwritten(way, name):
    """PyTorch's fallback for the bit copies the written tensor and then reads a result that
    forward does not return: the heap was corrupted (SIGABRT or SIGSEGV)."""
    child = run_child(f"""
        import torch, tessvar
        from sim.scene import make_scene
        s = make_scene(frames=6, patches_per_frame=8, radius=2, noise=0.5, seed=0)
        args = list(s.forward_args(1e-4, 1, None, 2))
        position = {["poses", "patches"].index(name)}
        stored = -args[position]
        args[position] = torch._neg_view(stored)
        before = stored.clone()
        call = {"tessvar.forward" if way == "module" else "torch.ops.tessvar.forward"}
        try:
            call(*args)
        except ValueError as error:
            print(error)
        print("unchanged" if torch.equal(stored, before) else "written")
        """)
    assert child.returncode == 0, child.stderr
    assert f"{name} has PyTorch's negative bit set" in child.stdout
    assert child.stdout.splitlines()[-1] == "unchanged"


def test_written_tensor_with_the_conjugate_bit_is_refused():
    args = forward_args(scene())
    args["poses"] = args["poses"].to(torch.complex64).conj()
    with pytest.raises(ValueError, match="poses has PyTorch's conjugate bit set"):
        ops.forward(*args.values())


@pytest.mark.parametrize("way", CALLS)
@pytest.mark.parametrize("names", [["intrinsics"], ["targets", "weights"], ["damping"],
                                   ["src_frames", "dst_frames", "patch_ids"]],
                         ids=lambda n: "-".join(n))
def test_read_only_tensors_with_the_negative_bit_are_read_by_their_values(way, names):
    plain, negated = forward_args(scene()), forward_args(scene())
    for name in names:
        negated[name] = negated_view(negated[name])
    tessvar.forward(*plain.values())
    CALLS[way](*negated.values())
    assert torch.equal(negated["poses"], plain["poses"])
    assert torch.equal(negated["patches"], plain["patches"])


def test_reproject_reads_tensors_with_the_negative_bit_by_their_values():
    s = scene()
    inputs = [s.poses, s.patches, s.intrinsics, *s.edges()]
    expected = tessvar.reproject(*inputs)
    for position in range(len(inputs)):
        negated = list(inputs)
        negated[position] = negated_view(inputs[position])
        assert torch.equal(tessvar.reproject(*negated), expected), position


# ---- arguments that share memory


def sharing(s, written, other, offset, memory="one tensor"):
    """forward's arguments with `written` and `other` placed in one buffer, `other` starting
    `offset` elements after `written` (negative: before), and the buffer."""
    args = forward_args(s)
    a, b = args[written], args[other]
    start_a, start_b = max(-offset, 0), max(offset, 0)
    array = np.zeros(max(start_a + a.numel(), start_b + b.numel()), dtype=np.float32)
    for_a, for_b = MEMORY[memory](array)
    args[written] = for_a[start_a:start_a + a.numel()].view(a.shape).copy_(a)
    args[other] = for_b[start_b:start_b + b.numel()].view(b.shape).copy_(b)
    return args, torch.from_numpy(array)


@pytest.mark.parametrize("memory", MEMORY)
@pytest.mark.parametrize("way", CALLS)
@pytest.mark.parametrize(
    "written, other, offset",
    [("poses", "patches", 30), ("patches", "poses", 50), ("poses", "targets", -4),
     ("poses", "weights", 0), ("patches", "intrinsics", 100), ("patches", "damping", 7),
     ("patches", "targets", 0)],
    ids=lambda v: str(v))
def test_overlapping_arguments_are_refused_unwritten(memory, way, written, other, offset):
    """Results differed from the same call on copies: iteration 2 read what iteration 1 wrote.
    Through two storages over one array the overlap went unnoticed."""
    args, buffer = sharing(scene(), written, other, offset, memory)
    before, versions = buffer.clone(), [args["poses"]._version, args["patches"]._version]
    with pytest.raises(ValueError, match=f"{written} and {other} share memory|"
                                         f"{other} and {written} share memory"):
        CALLS[way](*args.values())
    assert torch.equal(buffer, before)
    assert [args["poses"]._version, args["patches"]._version] == versions


def test_interleaved_rows_of_one_buffer_are_refused():
    """weights as two columns of each pose row: strided views whose ranges interleave."""
    args = forward_args(make_scene(frames=40, patches_per_frame=2, radius=2, seed=0))
    edges = len(args["weights"])
    rows = torch.zeros(max(40, edges), 9)
    rows[:40, :7] = args["poses"]
    rows[:edges, 7:] = args["weights"]
    args["poses"], args["weights"] = rows[:40, :7], rows[:edges, 7:]
    with pytest.raises(ValueError, match="poses and weights share memory"):
        tessvar.forward(*args.values())


@pytest.mark.parametrize("memory", MEMORY)
def test_arguments_side_by_side_in_one_buffer_are_accepted(memory):
    """One buffer holding poses and then the targets, without overlap: the same results as
    separate tensors."""
    separate = forward_args(scene())
    args, _ = sharing(scene(), "poses", "targets", separate["poses"].numel(), memory)
    tessvar.forward(*separate.values())
    tessvar.forward(*args.values())
    assert torch.equal(args["poses"], separate["poses"])
    assert torch.equal(args["patches"], separate["patches"])


# ---- written tensors whose own elements overlap, without a zero stride


def strided(x, strides):
    """x's values in a buffer of its own under `strides`; where elements overlap, one of their
    values holds."""
    extent = 1 + sum((n - 1) * stride for n, stride in zip(x.shape, strides))
    return torch.zeros(extent, dtype=x.dtype).as_strided(x.shape, strides).copy_(x)


# The scene has 6 frames and 48 patches of 3 x 3 samples. Besides rows laid over each other,
# layouts in which every stride but the largest reaches past the next, as in a transposed tensor.
OVERLAPPING = [("poses", (3, 1)), ("poses", (6, 1)), ("poses", (8, 2)),
               ("patches", (9, 3, 3, 1)), ("patches", (26, 9, 3, 1)), ("patches", (27, 9, 2, 2))]
APART = [("poses", (1, 6)), ("poses", (9, 1)), ("poses", (7, 2)), ("poses", (9, 2)),
         ("patches", (27, 1, 9, 3)), ("patches", (32, 10, 3, 1)), ("patches", (27, 9, 2, 3)),
         ("patches", (30, 9, 3, 2))]


@pytest.mark.parametrize("way", CALLS)
@pytest.mark.parametrize("name, strides", OVERLAPPING, ids=str)
def test_written_tensor_whose_elements_overlap_is_refused_unwritten(way, name, strides):
    """PyTorch's own test of such layouts gives up on them, and the call ran: it differed from
    the same call on a contiguous copy by up to 2.2 (poses) and 286 (patches)."""
    args = forward_args(scene())
    args[name] = strided(args[name], strides)
    assert overlaps_itself(args[name])
    buffer = args[name].as_strided((args[name].untyped_storage().nbytes() // 4,), (1,))
    before, version = buffer.clone(), args[name]._version
    with pytest.raises(ValueError, match=rf"{name} has elements that share memory \(strides "
                                         rf"\[{', '.join(map(str, strides))}\]\)"):
        CALLS[way](*args.values())
    assert torch.equal(buffer, before)
    assert args[name]._version == version


@pytest.mark.parametrize("name, strides", APART, ids=str)
def test_written_tensor_in_a_strided_layout_gives_the_results_of_a_contiguous_copy(name, strides):
    """Transposed, padded, and layouts whose strides interleave without meeting."""
    plain, laid_out = forward_args(scene()), forward_args(scene())
    laid_out[name] = strided(laid_out[name], strides)
    assert not overlaps_itself(laid_out[name])
    tessvar.forward(*plain.values())
    tessvar.forward(*laid_out.values())
    assert torch.equal(laid_out["poses"], plain["poses"])
    assert torch.equal(laid_out["patches"], plain["patches"])


# ---- elements further apart than 32-bit offsets reach

SPREAD = 2**28  # rows this far apart: row 8 lies beyond 2**31 - 1, row 16 wraps onto row 0


def spread_child(body):
    """Runs body in a child with `spread(x)`: x with its rows SPREAD elements apart, in a buffer
    the size of which the machine may refuse to reserve (then the child prints "skip")."""
    if SANITIZED:
        pytest.skip("the sanitizer's allocator may abort on the spread tensor's reservation")
    return run_child(textwrap.dedent(f"""
        import torch, tessvar
        from sim.scene import make_scene

        def spread(x):
            rows, width = x.shape[0], x[0].numel()
            try:
                buffer = torch.empty((rows - 1) * {SPREAD} + width, dtype=x.dtype)
            except RuntimeError:
                print("skip"); raise SystemExit
            view = buffer.as_strided(x.shape, ({SPREAD},) + x.stride()[1:])
            return view.copy_(x)
        """) + textwrap.dedent(body))


def outcome(child):
    if child.stdout.strip() == "skip":
        pytest.skip("the machine does not reserve 9 GB of address space for the spread tensor")
    assert child.returncode == 0, child.stderr
    return child.stdout


@pytest.mark.parametrize("frames", [9, 17], ids=["beyond", "wrapping"])
def test_written_poses_spread_beyond_32_bit_offsets_are_refused_unwritten(frames):
    """Nine rows segfaulted; with seventeen, row 16's offset wrapped onto row 0 and forward wrote
    a free frame's update into the fixed frame 0."""
    out = outcome(spread_child(f"""
        s = make_scene(frames={frames}, patches_per_frame=4, radius=2, noise=0.5, seed=0)
        args = list(s.forward_args(1e-4, 1, None, 1))
        args[0] = spread(args[0])
        before = args[0].clone()
        try:
            tessvar.forward(*args)
        except ValueError as error:
            print(error)
        print("unchanged" if torch.equal(args[0], before) else "written")
        """))
    assert "poses has elements" in out and "32-bit offsets" in out
    assert out.splitlines()[-1] == "unchanged"


def test_read_only_tensors_spread_beyond_32_bit_offsets_are_read_by_their_values():
    out = outcome(spread_child("""
        s = make_scene(frames=9, patches_per_frame=4, radius=2, noise=0.5, seed=0)
        inputs = [s.poses, s.patches, s.intrinsics, *s.edges()]
        expected = tessvar.reproject(*inputs)
        spread_poses = spread(s.poses)
        print(torch.equal(tessvar.reproject(spread_poses, *inputs[1:]), expected))
        plain = list(s.clone().forward_args(1e-4, 1, None, 2))
        targets = list(s.clone().forward_args(1e-4, 1, None, 2))
        targets[3] = spread(targets[3][:9])
        for args in (plain, targets):
            args[3] = args[3][:9]
            args[4] = args[4][:9]
            args[6:9] = [e[:9] for e in args[6:9]]
            tessvar.forward(*args)
        print(torch.equal(plain[0], targets[0]) and torch.equal(plain[1], targets[1]))
        """))
    assert out.split() == ["True", "True"]


def test_meta_kernel_refuses_spread_written_tensors():
    args = forward_args(scene().to("meta"))
    args["poses"] = torch.empty_strided((17, 7), (SPREAD, 1), device="meta")
    with pytest.raises(ValueError, match="poses has elements 4294967302 storage elements apart"):
        ops.forward(*args.values())
