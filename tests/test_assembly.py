"""The normal-equation buffers of one assembly, against worked values and a float64 oracle."""

import numpy as np
import pytest
import torch

from sim.scene import make_scene
from tests import probe
from tests.oracle import (exp_se3, matrices_to_poses, normal_equations_ref, pose_matrices,
                          predict_ref)

CAMERA = torch.tensor([[200.0, 190.0, 100.0, 80.0]])


def assemble(poses, patches, targets, weights, src, dst, ids, frame_begin, frame_end,
             intrinsics=CAMERA, device="cpu"):
    """The buffers of one assembly on `device`, returned on the CPU."""
    tensors = [t.to(device) for t in (poses, patches, intrinsics, targets, weights, src, dst, ids)]
    H, G, D, v, u, active = probe.load().normal_equations(*tensors, frame_begin, frame_end)
    return dict(H=H.cpu(), G=G.cpu(), D=D.cpu(), v=v.cpu(), u=u.cpu(), active=active.cpu())


def worked_case(**overrides):
    """Frame 0 at the identity, frame 1 moved by (0.5, 0, 0); one patch centred on the principal
    point with inverse depth 0.4, seen from frame 1 at target (143, 78)."""
    case = dict(
        poses=torch.tensor([[0, 0, 0, 0, 0, 0, 1], [0.5, 0, 0, 0, 0, 0, 1]], dtype=torch.float32),
        patches=torch.stack([torch.full((3, 3), 100.0), torch.full((3, 3), 80.0),
                             torch.full((3, 3), 0.4)])[None],
        targets=torch.tensor([[143.0, 78.0]]), weights=torch.ones(1, 2),
        src=torch.tensor([0]), dst=torch.tensor([1]), ids=torch.tensor([0]),
        frame_begin=0, frame_end=2)
    case.update(overrides)
    return case


# Jacobians of the worked case: x and y rows for the source pose, destination pose, inverse depth.
JI = torch.tensor([[-80.0, 0, 16, 0, -200, 0], [0, -76, 0, 190, 0, 0]])
JJ = torch.tensor([[80.0, 0, -16, 0, 208, 0], [0, 76, 0, -190, 0, 38]])
JZ = torch.tensor([100.0, 0.0])
RESIDUAL = torch.tensor([3.0, -2.0])


def test_worked_case_every_buffer(device):
    # Worked values: integers from the float32 inputs 0.4 and 0.5, so the module's products and
    # sums are exact up to a few roundings; rtol 1e-6 is 17 float32 rounding units.
    b = assemble(**worked_case(), device=device)
    J = torch.cat([JI, JJ], 1)  # (2, 12): both frames free
    torch.testing.assert_close(b["H"], J.T @ J, rtol=1e-6, atol=0)
    torch.testing.assert_close(b["G"][:, 0], J.T @ JZ, rtol=1e-6, atol=0)
    torch.testing.assert_close(b["v"], J.T @ RESIDUAL, rtol=1e-6, atol=0)
    torch.testing.assert_close(b["D"], torch.tensor([10000.0]), rtol=1e-6, atol=0)
    torch.testing.assert_close(b["u"], torch.tensor([300.0]), rtol=1e-6, atol=0)
    # The figures as they are usually quoted.
    expected_rhs = [-240, 152, 48, -380, -600, 0, 240, -152, -48, 380, 624, -76]
    expected_column = [-8000, 0, 1600, 0, -20000, 0, 8000, 0, -1600, 0, 20800, 0]
    assert b["v"].tolist() == pytest.approx(expected_rhs, rel=1e-6)
    assert b["G"][:, 0].tolist() == pytest.approx(expected_column, rel=1e-6)
    H = b["H"]
    assert [H[4, 4], H[10, 10], H[0, 10], H[10, 0], H[3, 11], H[5, 5]] == pytest.approx(
        [40000, 43264, -16640, -16640, 7220, 0], rel=1e-6)


@pytest.mark.parametrize(
    "frame_begin, frame_end, free_rows",
    [(1, 2, "destination"), (2, 2, "none")],
    ids=["source-fixed", "both-fixed"],
)
def test_fixed_frames_have_no_rows(device, frame_begin, frame_end, free_rows):
    b = assemble(**worked_case(frame_begin=frame_begin, frame_end=frame_end), device=device)
    torch.testing.assert_close(b["D"], torch.tensor([10000.0]), rtol=1e-6, atol=0)
    torch.testing.assert_close(b["u"], torch.tensor([300.0]), rtol=1e-6, atol=0)
    if free_rows == "none":
        assert b["H"].shape == (0, 0) and b["v"].shape == (0,) and b["G"].shape == (0, 1)
    else:
        torch.testing.assert_close(b["H"], JJ.T @ JJ, rtol=1e-6, atol=0)
        torch.testing.assert_close(b["G"][:, 0], JJ.T @ JZ, rtol=1e-6, atol=0)
        torch.testing.assert_close(b["v"], JJ.T @ RESIDUAL, rtol=1e-6, atol=0)


def test_doubled_weights_double_every_contribution(device):
    once = assemble(**worked_case(), device=device)
    twice = assemble(**worked_case(weights=torch.full((1, 2), 2.0)), device=device)
    for name in once:
        if name != "active":
            torch.testing.assert_close(twice[name], 2 * once[name], rtol=1e-6, atol=0)


def test_only_camera_row_zero_and_sample_one_one_are_read(device):
    case = worked_case()
    reference = assemble(**case, device=device)
    patches = case["patches"].clone()
    patches[0, :, 0, 0] = torch.tensor([7.0, 9.0, 3.0])
    patches[0, :, 2, 1] = torch.tensor([1.0, 1.0, 1.0])
    changed = assemble(**worked_case(patches=patches),
                       intrinsics=torch.cat([CAMERA, torch.tensor([[1.0, 1.0, 1.0, 1.0]])]),
                       device=device)
    for name in reference:
        assert torch.equal(changed[name], reference[name]), name


def target_at(u, v):
    return torch.tensor([[u, v]], dtype=torch.float32)


def edge_at_depth(z):
    """Frame 1 rotated about x and shifted so that the worked patch (now at inverse depth 1) lands
    on the principal point at depth exactly `z`. With this rotation the transferred depth is
    a + tz, a = 1 − 2·qx² as float32 evaluates it, so tz = z − a is exact for a near 0.4."""
    f = np.float32
    qx = f(0.5477)
    w = f(np.sqrt(1.0 - float(qx) ** 2))
    a = f(1) - f(2) * (qx * qx)
    y = w * (f(-2) * qx)  # the rotated ray's y, cancelled by the translation
    tz = f(np.float64(z) - np.float64(a))
    assert f(a + tz) == f(z)
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1], [0, -y, tz, qx, 0, 0, w]], dtype=torch.float32)
    patches = worked_case()["patches"].clone()
    patches[0, 2] = 1.0
    return dict(poses=poses, patches=patches, targets=target_at(100.0, 80.0))


F32_0_2 = np.float32(0.2)  # just above 0.2
BELOW_0_2 = np.nextafter(F32_0_2, np.float32(0))


@pytest.mark.parametrize(
    "case, contributes",
    [
        (dict(targets=target_at(140.0 + 128.0, 80.0)), False),  # |r| = 128 exactly
        (dict(targets=target_at(140.0, 80.0 - 128.0)), False),
        (dict(targets=target_at(140.0 + 127.99, 80.0)), True),
        (edge_at_depth(F32_0_2), True),
        (edge_at_depth(BELOW_0_2), False),
        (edge_at_depth(np.float32(-1.0)), False),
    ],
    ids=["residual-128-x", "residual-128-y", "residual-below-128", "depth-nearest-0.2",
         "depth-below-0.2", "behind-camera"],
)
def test_mask_boundaries(device, case, contributes):
    b = assemble(**worked_case(**case), device=device)
    assert bool(b["H"].any()) == contributes
    if not contributes:
        assert not b["G"].any() and not b["v"].any() and not b["D"].any() and not b["u"].any()


@pytest.mark.parametrize("border", ["left", "top", "right", "bottom"])
@pytest.mark.parametrize("inside", [False, True])
def test_image_border_mask(device, border, inside):
    # Both frames at the identity, so the prediction is the patch's own pixel; focal lengths that
    # are powers of two make it exact. Accepted: u > -64, v > -64, u < 2cx + 64, v < 2cy + 64.
    camera = torch.tensor([[256.0, 128.0, 100.0, 80.0]])
    u, v = {"left": (-64.0, 80.0), "top": (100.0, -64.0), "right": (264.0, 80.0),
            "bottom": (100.0, 224.0)}[border]
    step = 0.5 if inside else 0.0
    u += {"left": step, "right": -step}.get(border, 0.0)
    v += {"top": step, "bottom": -step}.get(border, 0.0)
    patches = worked_case()["patches"].clone()
    patches[0, 0], patches[0, 1] = u, v
    identity = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0]] * 2)
    b = assemble(**worked_case(poses=identity, patches=patches, targets=target_at(u, v)),
                 intrinsics=camera, device=device)
    assert bool(b["H"].any()) == inside


@pytest.mark.parametrize(
    "field, value",
    [("targets", float("nan")), ("targets", float("inf")), ("weights", float("nan")),
     ("weights", float("inf")), ("weights", float("-inf")), ("poses", float("nan")),
     ("patches", float("nan"))],
)
def test_non_finite_edge_contributes_nothing(device, field, value):
    good = worked_case()
    case = worked_case(src=torch.tensor([0, 0]), dst=torch.tensor([1, 1]), ids=torch.tensor([0, 1]),
                       targets=torch.cat([good["targets"], good["targets"]]),
                       weights=torch.ones(2, 2),
                       patches=torch.cat([good["patches"], good["patches"]]))
    poisoned = case[field].clone()
    if field == "poses":
        case["poses"] = torch.cat([good["poses"], good["poses"][1:]])  # frame 2 for the 2nd edge
        case["dst"] = torch.tensor([1, 2])
        case["frame_end"] = 3
        poisoned = case["poses"].clone()
        poisoned[2, 0] = value
    elif field == "patches":
        poisoned[1, 2] = value
    else:
        poisoned[1, 0] = value
    b = assemble(**dict(case, **{field: poisoned}), device=device)
    one = assemble(**good, device=device)
    for name in ("D", "u"):
        torch.testing.assert_close(b[name], torch.cat([one[name], torch.zeros(1)]))
    assert torch.isfinite(b["H"]).all() and torch.isfinite(b["v"]).all()
    torch.testing.assert_close(b["H"][:12, :12], one["H"])
    torch.testing.assert_close(b["v"][:12], one["v"])


def test_edge_within_one_frame_fills_one_block(device):
    case = worked_case(src=torch.tensor([1]), dst=torch.tensor([1]), targets=target_at(101, 79))
    b = assemble(**case, device=device)
    assert not b["H"][:6].any() and not b["H"][:, :6].any()
    assert torch.isfinite(b["H"]).all()


@pytest.fixture(scope="module", params=[(0, 1), (1, 2), (2, 3)],
                ids=["seed0-begin0", "seed1-begin1", "seed2-begin2"])
def seeded(request):
    seed, frame_begin = request.param
    scene = make_scene(frames=7, patches_per_frame=12, radius=3, noise=1.5, seed=seed,
                       weights="random")
    # Perturb so residuals are not small and a few edges fall outside the mask.
    g = torch.Generator().manual_seed(seed)
    scene.poses[frame_begin:, :3] += 0.03 * torch.randn(scene.poses[frame_begin:, :3].shape,
                                                        generator=g)
    scene.patches[:, 2] *= 1 + 0.2 * torch.rand(scene.patches[:, 2, :1, :1].shape, generator=g)
    return scene, frame_begin


def test_buffers_match_dense_float64_jacobians(device, seeded):
    scene, frame_begin = seeded
    args = (scene.poses, scene.patches, scene.intrinsics, scene.targets, scene.weights,
            *scene.edges(), frame_begin, scene.num_frames)
    b = [t.cpu() for t in probe.load().normal_equations(*(
        a.to(device) if isinstance(a, torch.Tensor) else a for a in args))]
    ref = normal_equations_ref(*args)
    assert torch.equal(b[5], ref.active)
    # Measured spread: each entry is a sum over a few dozen edges of float32 products, summed in
    # a fixed order (no contraction), so the CPU result is the same on every x86-64 CPU; the
    # largest error is 0.12 of the bound (depth_rhs, whose terms cancel most), a margin of 8
    # for the GPU's atomic sums in another order.
    for got, expected in zip(b[:5], (ref.B, ref.G, ref.D, ref.v, ref.u)):
        scale = expected.abs().max().clamp(min=1.0)
        torch.testing.assert_close(got.double() / scale, expected / scale, rtol=0, atol=2e-5)
    # Mirrored blocks are the same products in the other order, equal up to rounding.
    H, scale = b[0], b[0].abs().max().clamp(min=1.0)
    torch.testing.assert_close(H / scale, H.T / scale, rtol=0, atol=2e-5)


def test_buffers_are_bit_identical_across_runs_and_thread_counts(seeded):
    scene, frame_begin = seeded
    args = (scene.poses, scene.patches, scene.intrinsics, scene.targets, scene.weights,
            *scene.edges(), frame_begin, scene.num_frames)
    threads = torch.get_num_threads()
    try:
        results = []
        for count in (1, 3, threads):
            torch.set_num_threads(count)
            results.append(probe.load().normal_equations(*args))
    finally:
        torch.set_num_threads(threads)
    for other in results[1:]:
        assert all(torch.equal(a, b) for a, b in zip(results[0], other))


def predicted_pixel(poses, patches, edge):
    """Float64 prediction (u, v) of sample (1, 1) for one edge, by rotation matrices."""
    return predict_ref(poses, patches, CAMERA, torch.zeros(1, 2), *edge)["coords"][0]


def central_differences(poses, patches, edge, h=1e-6):
    """d(u, v)/d(ξ_src, ξ_dst, d) under left increments T ← Exp(ξ)·T, as a (2, 13) matrix."""
    poses, patches = poses.double(), patches.double()
    columns = []
    for frame in (int(edge[0][0]), int(edge[1][0])):
        for k in range(6):
            shifted = []
            for sign in (1, -1):
                xi = torch.zeros(1, 6, dtype=torch.float64)
                xi[0, k] = sign * h
                moved = poses.clone()
                moved[frame] = matrices_to_poses(exp_se3(xi) @ pose_matrices(poses[frame:frame + 1]),
                                                 like=poses[frame:frame + 1, 3:])[0]
                shifted.append(predicted_pixel(moved, patches, edge))
            columns.append((shifted[0] - shifted[1]) / (2 * h))
    deeper, shallower = patches.clone(), patches.clone()
    deeper[:, 2] += h
    shallower[:, 2] -= h
    columns.append((predicted_pixel(poses, deeper, edge) - predicted_pixel(poses, shallower, edge))
                   / (2 * h))
    return torch.stack(columns, 1)


@pytest.mark.parametrize("seed", range(4))
def test_jacobians_match_central_differences(device, seed):
    g = torch.Generator().manual_seed(seed)
    q = torch.tensor([0, 0, 0, 1.0]) + 0.1 * torch.randn(2, 4, generator=g)
    poses = torch.cat([0.3 * torch.randn(2, 3, generator=g), q / q.norm(dim=1, keepdim=True)], 1)
    patches = worked_case()["patches"].clone()
    patches[0, 0] += 20 * torch.randn(1, generator=g).item()
    patches[0, 1] += 20 * torch.randn(1, generator=g).item()
    patches[0, 2] = 0.2 + 0.5 * torch.rand(1, generator=g).item()
    edge = (torch.tensor([0]), torch.tensor([1]), torch.tensor([0]))
    expected = central_differences(poses, patches, edge)
    prediction = predicted_pixel(poses, patches, edge)
    targets = (prediction + 10.0).float()[None]  # residual of 10 px in x and y
    for component in (0, 1):
        weights = torch.zeros(1, 2)
        weights[0, component] = 1.0
        b = assemble(poses, patches, targets, weights, *edge, 0, 2, device=device)
        residual = targets[0, component].double() - prediction[component]
        # With one edge and one weighted component, pose_rhs = r·J and depth_rhs = r·Jz.
        jacobian = torch.cat([b["v"].double(), b["u"].double()]) / residual
        # Measured spread: entries up to 320 px per unit, a few float32 roundings each (relative
        # 6e-8) plus the differences' own error (below 1e-6); the largest error is 0.012 of the
        # bound, which leaves room for the GPU's rounding and any camera of this size.
        torch.testing.assert_close(jacobian, expected[component], rtol=1e-4, atol=1e-2)
