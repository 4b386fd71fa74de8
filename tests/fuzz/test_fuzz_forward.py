"""forward on hostile arguments: a rejected call leaves every tensor bit for bit unchanged; an
accepted one writes only the frame window and the inverse depths of the observed patches, in any
layout; non-finite values keep their edges out of the normal equations."""

import pytest
import torch
from hypothesis import given
from hypothesis import strategies as st

import tessvar
from tests import probe
from sim.scene import make_scene
from tests.fuzz import hostile as h

FLOATS = ["poses", "patches", "intrinsics", "targets", "weights", "damping"]
EDGES = ["src_frames", "dst_frames", "patch_ids"]
INTEGERS = ["frame_begin", "frame_end", "iterations"]
DEPTH_FLOOR = torch.tensor(1e-4, dtype=torch.float32).item()


def forward_case():
    return h.problem(patch_sizes=(2, 3, 4))


def well_formed(c):
    if any(c[k].dtype != torch.float32 for k in FLOATS) or c["damping"].dim() != 1:
        return False
    if any(c[k].dtype != torch.int64 or c[k].dim() != 1 for k in EDGES):
        return False
    if not all(h.is_int32(c[k]) for k in INTEGERS) or not h.documented_camera(c):
        return False
    if not (h.documented(c["targets"], 2) and h.documented(c["weights"], 2)):
        return False
    if h.shares_memory(c["poses"]) or h.shares_memory(c["patches"]):
        return False  # written in place
    P = c["patches"].shape[-1]
    if P < 2:
        return False
    E = len(c["src_frames"])
    rows = dict(dst_frames=E, patch_ids=E, targets=2 * E, weights=2 * E, intrinsics=4)
    if any(c[k].numel() < count for k, count in rows.items()):
        return False
    frames, patch_count = c["poses"].numel() // 7, c["patches"].numel() // (3 * P * P)
    begin, end = c["frame_begin"], c["frame_end"]
    if not 0 <= begin <= end <= frames:
        return False
    # Only the first E entries of dst_frames and patch_ids belong to edges.
    if not (h.in_range(c["src_frames"], end) and h.in_range(c["dst_frames"][:E], end)
            and h.in_range(c["patch_ids"][:E], patch_count)):
        return False
    return len(c["damping"]) in (1, len(c["patch_ids"][:E].unique()))


def tame(c):
    return all(bool(c[k].isfinite().all()) and bool((c[k].abs() <= 1e3).all()) for k in FLOATS)


def check_writes(case, before, placed):
    """Only rows frame_begin .. frame_end - 1 of poses and channel 2 of the observed patches may
    change; each observed patch ends with one inverse depth in [1e-4, 20]."""
    P = case["patches"].shape[3]
    poses, old_poses = placed["poses"].view(-1, 7), before["poses"].view(-1, 7)
    begin, end = case["frame_begin"], case["frame_end"]
    fixed = torch.ones(len(poses), dtype=torch.bool)
    fixed[begin:end] = False
    assert h.same(poses[fixed], old_poses[fixed])
    patches, old = placed["patches"].view(-1, 3, P, P), before["patches"].view(-1, 3, P, P)
    assert h.same(patches[:, :2], old[:, :2])
    active = torch.zeros(len(patches), dtype=torch.bool)
    active[case["patch_ids"][:len(case["src_frames"])]] = True
    assert h.same(patches[~active], old[~active])
    depths = patches[active, 2]
    assert bool((depths == depths[:, :1, :1]).all())
    assert bool(((depths >= DEPTH_FLOOR) & (depths <= 20.0)).all())
    if tame(case):
        assert bool(poses.isfinite().all())


@h.fuzz_settings
@given(data=st.data())
def test_forward_returns_or_raises_and_rejection_changes_nothing(data):
    case = data.draw(h.hostile(forward_case()))
    placed, guards = h.place(case, data.draw(h.layouts(case)))
    before = h.snapshot(placed)
    result, error = h.call(tessvar.forward, placed)
    if isinstance(error, torch.linalg.LinAlgError):
        assert well_formed(case) and case["iterations"] >= 1
        written = [] if case["iterations"] == 1 else ["poses", "patches"]
    elif error:
        assert not well_formed(case)
        written = []
    else:
        assert result == [] and well_formed(case)
        written = ["poses", "patches"] if case["iterations"] > 0 else []
        if written:
            check_writes(case, before, placed)
        again = h.contiguous(case)
        tessvar.forward(*again.values())
        assert all(h.same(placed[k].contiguous(), again[k]) for k in written)
    unwritten = [k for k, v in case.items() if isinstance(v, torch.Tensor) and k not in written]
    h.assert_unchanged(unwritten, placed, before, guards)
    assert all(h.guard_intact(guards, k) for k in written)


@pytest.mark.parametrize("name", ["poses", "patches"])
def test_expanded_outputs_are_rejected_unwritten(name):
    """Rows that share memory would take several frames' (or patches') updates at once, and a
    fixed frame sharing a free frame's memory would move."""
    scene = make_scene(frames=6, patches_per_frame=8, radius=2, seed=0)
    shared = getattr(scene, name)[:1].clone()
    setattr(scene, name, shared.expand(getattr(scene, name).shape))
    before = shared.clone()
    with pytest.raises(ValueError, match=f"{name} has elements that share memory"):
        tessvar.forward(*scene.forward_args(1e-4, 1, None, 1))
    assert h.same(shared, before)


NON_FINITE = [float("nan"), float("inf"), -float("inf")]


@st.composite
def poisoned(draw):
    """A well-formed case and a copy with NaN or infinity at a few places."""
    case = draw(h.problem(patch_sizes=(2, 3)))
    bad = h.snapshot(case)
    for _ in range(draw(st.integers(1, 3))):
        name = draw(st.sampled_from(["poses", "patches", "targets", "weights"]))
        bad[name] = h._with_value(bad[name], draw, NON_FINITE)
    return case, bad


def readers_of_non_finite(c):
    """Edges that read a non-finite value: their poses, their patch's sample (1, 1), their
    target or weight."""
    src, dst, ids = (c[k] for k in EDGES)
    bad_frame = ~c["poses"].isfinite().all(1)
    bad_patch = ~c["patches"][:, :, 1, 1].isfinite().all(1)
    return (bad_frame[src] | bad_frame[dst] | bad_patch[ids] | ~c["targets"].isfinite().all(1)
            | ~c["weights"].isfinite().all(1))


@h.fuzz_settings
@given(pair=poisoned())
def test_non_finite_edges_never_reach_the_normal_equations(pair):
    case, bad = pair
    keep = ~readers_of_non_finite(bad)

    def assemble(c, kept):
        c = {k: v[kept] if k in EDGES + ["targets", "weights"] else v for k, v in c.items()}
        args = [c[k] for k in FLOATS[:5] + EDGES] + [0, len(c["poses"])]
        return probe.load().normal_equations(*args)

    H, G, D, v, u, active = assemble(bad, torch.ones_like(keep))
    H0, G0, D0, v0, u0, active0 = assemble(case, keep)
    assert h.same(H, H0) and h.same(v, v0)
    shared = torch.isin(active, active0)
    assert h.same(G[:, shared], G0) and h.same(D[shared], D0) and h.same(u[shared], u0)
    assert not G[:, ~shared].any() and not D[~shared].any() and not u[~shared].any()
