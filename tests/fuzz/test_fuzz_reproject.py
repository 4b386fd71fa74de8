"""reproject on hostile arguments: it returns the reprojection of well-formed input, in any layout,
and raises on anything else; it never writes to its inputs."""

import torch
from hypothesis import given
from hypothesis import strategies as st

import tessvar
from tests.fuzz import hostile as h
from tests.oracle import reproject_ref

ARGS = ["poses", "patches", "intrinsics", "src_frames", "dst_frames", "patch_ids"]
CAMERA = torch.tensor([200.0, 200.0, 160.0, 120.0])


def reproject_case():
    return h.problem().map(lambda c: {k: c[k] for k in ARGS})


def well_formed(c):
    poses, patches, intrinsics = c["poses"], c["patches"], c["intrinsics"]
    edges = [c[k] for k in ARGS[3:]]
    if any(c[k].dtype != torch.float32 for k in ARGS[:3]):
        return False
    if any(e.dtype != torch.int64 or e.dim() != 1 or len(e) != len(edges[0]) for e in edges):
        return False
    if not h.documented_camera(c) or intrinsics.numel() < 4:
        return False
    P = patches.shape[-1]
    if P < 1:
        return False
    frames, patch_count = poses.numel() // 7, patches.numel() // (3 * P * P)
    src, dst, ids = edges
    return h.in_range(src, frames) and h.in_range(dst, frames) and h.in_range(ids, patch_count)


def tame(c):
    """Finite, moderate values, unit quaternions and the standard camera: float32 tracks the
    float64 oracle (which composes rotation matrices, not quaternions)."""
    floats = [c[k] for k in ARGS[:3]]
    norms = c["poses"].reshape(-1, 7)[:, 3:].double().norm(dim=1)
    return (torch.equal(c["intrinsics"].reshape(-1, 4)[0], CAMERA)
            and bool(((norms - 1).abs() < 1e-5).all())
            and all(bool(x.isfinite().all()) and bool((x.abs() <= 1e3).all()) for x in floats))


@h.fuzz_settings
@given(data=st.data())
def test_reproject_returns_or_raises(data):
    case = data.draw(h.hostile(reproject_case()))
    placed, guards = h.place(case, data.draw(h.layouts(case)))
    before = h.snapshot(placed)
    coords, error = h.call(tessvar.reproject, placed)
    h.assert_unchanged(ARGS, placed, before, guards)
    assert (error is None) == well_formed(case)
    if error:
        return
    E, P = len(case["src_frames"]), case["patches"].shape[3]
    assert coords.shape == (1, E, 2, P, P) and coords.dtype == torch.float32
    assert coords.is_contiguous()
    assert h.same(coords, tessvar.reproject(*h.contiguous(case).values()))
    if tame(case):
        ref = reproject_ref(*case.values())
        close = ref.isfinite() & (ref.abs() < 1e4)
        deviation = (coords.double() - ref).abs()[close]
        assert bool((deviation <= 1e-3 * (1 + ref.abs()[close])).all())
