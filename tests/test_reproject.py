import math

import pytest
import torch

import tessvar
from sim.scene import make_scene
from tests.oracle import reproject_ref


def call(scene, **replace):
    args = dict(poses=scene.poses, patches=scene.patches, intrinsics=scene.intrinsics,
                src_frames=scene.src_frames, dst_frames=scene.dst_frames,
                patch_ids=scene.patch_ids)
    args.update(replace)
    return tessvar.reproject(*args.values())


@pytest.fixture(scope="module")
def scene(device):
    return make_scene(frames=8, patches_per_frame=24, radius=3, noise=0.0, seed=3, device=device)


def perturbed(scene, seed):
    """Random poses and inverse depths (some zero: points at infinity) on the scene's edges."""
    g = torch.Generator().manual_seed(seed)
    poses = scene.poses.clone()
    on = dict(device=poses.device)
    poses[:, :3] += 0.2 * torch.randn(poses[:, :3].shape, generator=g).to(**on)
    q = poses[:, 3:] + 0.1 * torch.randn(poses[:, 3:].shape, generator=g).to(**on)
    poses[:, 3:] = q / q.norm(dim=1, keepdim=True)
    patches = scene.patches.clone()
    patches[:, 2] = torch.rand(patches[:, 2].shape, generator=g).to(**on)
    patches[::5, 2] = 0.0
    return poses, patches


@pytest.mark.parametrize("seed", range(3))
def test_matches_float64_oracle(scene, seed):
    poses, patches = perturbed(scene, seed)
    coords = call(scene, poses=poses, patches=patches)
    expected = reproject_ref(poses, patches, scene.intrinsics, *scene.edges())
    assert coords.dtype == torch.float32 and coords.is_contiguous()
    assert coords.shape == (1, scene.num_edges, 2, 3, 3)
    # Samples that land far outside the image sit close to the camera plane, where float32 loses
    # digits to the division by a small Z; compare the rest at float32 tolerance.
    near = expected.abs() < 5000
    assert near.double().mean() > 0.9
    # Measured spread: the kernel's arithmetic is IEEE float32 without contraction on the CPU and
    # on the GPU alike, so its result and this error are the same on every CPU, thread count and
    # GPU; the largest error is 0.57 of the bound (seed 0, samples near the camera plane), a
    # margin of 1.7.
    torch.testing.assert_close(coords.double().cpu()[near], expected[near], rtol=2e-5, atol=2e-3)


def test_identity_rotation_closed_form(device):
    fx, fy, cx, cy = 200.0, 190.0, 100.0, 80.0
    t = (0.3, -0.2, 0.1)
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1], [*t, 0, 0, 0, 1]], dtype=torch.float32)
    patches = torch.rand(2, 3, 2, 2, generator=torch.Generator().manual_seed(0)) * 150
    patches[:, 2] = torch.tensor([[0.5, 0.0], [1.5, 2.0]])
    edges = [torch.tensor(v, device=device) for v in ([0, 0], [1, 1], [0, 1])]
    coords = tessvar.reproject(poses.to(device), patches.to(device),
                               torch.tensor([[fx, fy, cx, cy]], device=device), *edges)[0].cpu()
    x, y, d = patches[:, 0].double(), patches[:, 1].double(), patches[:, 2].double()
    xn, yn = (x - cx) / fx, (y - cy) / fy
    den = 1 + d * t[2]
    expected_x = fx * (xn + d * t[0]) / den + cx
    expected_y = fy * (yn + d * t[1]) / den + cy
    # Pixels up to 400 with float32 inputs and a denominator 1 + d·tz >= 1: a few roundings of
    # relative u = 6e-8 give at most ~1e-4 px; rtol 1e-6 is 17 u.
    torch.testing.assert_close(coords[:, 0].double(), expected_x, rtol=1e-6, atol=1e-4)
    torch.testing.assert_close(coords[:, 1].double(), expected_y, rtol=1e-6, atol=1e-4)


def test_same_frame_returns_own_pixels(scene):
    frames = scene.src_frames
    coords = call(scene, dst_frames=frames)[0]
    torch.testing.assert_close(coords, scene.patches[scene.patch_ids, :2], rtol=0, atol=1e-3)


def test_zero_inverse_depth_ignores_translation(scene):
    patches = scene.patches.clone()
    patches[:, 2] = 0.0
    moved = scene.poses.clone()
    moved[:, :3] += torch.tensor([5.0, -3.0, 2.0])
    assert torch.equal(call(scene, patches=patches), call(scene, patches=patches, poses=moved))


def test_only_intrinsics_row_zero_is_read(scene):
    rows = torch.cat([scene.intrinsics, scene.intrinsics.new_tensor([[1.0, 2.0, 3.0, 4.0]])])
    assert torch.equal(call(scene), call(scene, intrinsics=rows))


def test_leading_dimensions_and_strides_fold_away(scene):
    reference = call(scene)
    assert torch.equal(call(scene, poses=scene.poses[None], patches=scene.patches[None],
                            intrinsics=scene.intrinsics[None]), reference)
    # Strided views that view(-1, ...) accepts: every other element of wider storage.
    wide_poses = scene.poses.new_zeros(scene.num_frames, 14)
    wide_poses[:, ::2] = scene.poses
    strided_poses = wide_poses[:, ::2]
    wide_patches = scene.patches.new_zeros(scene.num_patches * 2, 3, 3, 3)
    wide_patches[::2] = scene.patches
    strided_patches = wide_patches[::2]
    src, dst, ids = (torch.stack([t, t], 1)[:, 0] for t in scene.edges())
    assert not strided_poses.is_contiguous() and not src.is_contiguous()
    assert torch.equal(call(scene, poses=strided_poses, patches=strided_patches,
                            src_frames=src, dst_frames=dst, patch_ids=ids), reference)


def test_caller_tensors_keep_their_shapes(scene):
    poses, patches = scene.poses[None].clone(), scene.patches[None].clone()
    call(scene, poses=poses, patches=patches)
    assert poses.shape == (1, scene.num_frames, 7)
    assert patches.shape == (1, scene.num_patches, 3, 3, 3)


@pytest.mark.parametrize("patch_size", [1, 2, 4])
def test_patch_sizes(device, patch_size):
    s = make_scene(frames=4, patches_per_frame=6, radius=2, patch_size=patch_size, seed=1,
                   device=device)
    coords = call(s)
    assert coords.shape == (1, s.num_edges, 2, patch_size, patch_size)
    # Bound as in test_matches_float64_oracle; every sample lies inside the image, where the
    # largest error measured is 0.011 of the bound.
    torch.testing.assert_close(coords.double().cpu(), reproject_ref(
        s.poses, s.patches, s.intrinsics, *s.edges()), rtol=2e-5, atol=2e-3)


def test_no_edges(scene):
    empty = scene.src_frames.new_zeros(0)
    coords = call(scene, src_frames=empty, dst_frames=empty, patch_ids=empty)
    assert coords.shape == (1, 0, 2, 3, 3) and coords.dtype == torch.float32


def test_point_on_the_camera_plane_gives_ieee_results(device):
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1], [0, 0, -1, 0, 0, 0, 1.0]], device=device)
    patches = torch.zeros(1, 3, 1, 1, device=device)
    patches[0, :, 0, 0] = torch.tensor([130.0, 80.0, 1.0])  # Z' = 1 - d = 0
    e = lambda v: torch.tensor([v], device=device)
    coords = tessvar.reproject(poses, patches, torch.tensor([[200.0, 190, 100, 80]], device=device),
                               e(0), e(1), e(0)).cpu()
    assert math.isinf(coords[0, 0, 0, 0, 0]) and math.isnan(coords[0, 0, 1, 0, 0])


I64 = torch.int64


@pytest.mark.parametrize(
    "replace, error, message",
    [
        (dict(poses=torch.zeros(8, 7, dtype=torch.float64)), TypeError, "poses must hold Float"),
        (dict(intrinsics=torch.zeros(1, 4, dtype=torch.float16)), TypeError, "intrinsics"),
        (dict(patch_ids=torch.zeros(3, dtype=torch.int32)), TypeError, "patch_ids must hold Long"),
        (dict(src_frames=torch.zeros(3, 1, dtype=I64)), ValueError, "src_frames must be one-dim"),
        (dict(dst_frames=torch.zeros(2, dtype=I64)), ValueError, "dst_frames has 2 entries"),
        (dict(patch_ids=torch.zeros(4, dtype=I64)), ValueError, "patch_ids has 4 entries"),
        (dict(intrinsics=torch.zeros(0, 4)), ValueError, "intrinsics has 0 rows"),
        (dict(src_frames=torch.tensor([0, 8, 1])), IndexError, "src_frames holds 8 but poses has 8"),
        (dict(dst_frames=torch.tensor([0, -1, 1])), IndexError, "dst_frames holds -1"),
        (dict(dst_frames=torch.tensor([0, 2**32 + 1, 1])), IndexError, "holds 4294967297"),
        (dict(patch_ids=torch.tensor([0, 192, 1])), IndexError, "patch_ids holds 192 but patches has 192"),
        (dict(poses=torch.zeros(8, 6)), ValueError, r"poses must have shape \(F, 7\) or \(1, F, 7\)"),
        (dict(patches=torch.zeros(8, 3, 3)), ValueError, r"patches must have shape .*\[8, 3, 3\]"),
        # Shapes a view would take but that mean something else: two batches of 4 frames read as
        # 8 frames, three 4 x 4 patches read from a (4, 3, 3, 4) tensor, a flat camera.
        (dict(poses=torch.zeros(2, 4, 7)), ValueError, r"poses must have shape .*\[2, 4, 7\]"),
        (dict(patches=torch.zeros(4, 3, 3, 4), patch_ids=torch.tensor([0, 1, 2])), ValueError,
         r"patches must have shape \(K, 3, P, P\) or \(1, K, 3, P, P\), got \[4, 3, 3, 4\]"),
        (dict(intrinsics=torch.zeros(4)), ValueError, r"intrinsics must have shape \(C, 4\)"),
        (dict(intrinsics=torch.zeros(2, 1, 4)), ValueError,
         r"intrinsics must have shape \(C, 4\) or \(1, C, 4\), got \[2, 1, 4\]"),
        (dict(patches=torch.zeros(8, 3, 0, 0)), ValueError,
         "patches must have a patch size of at least 1, got 0"),
        # 2**31 elements in a few bytes: more than 32-bit offsets count.
        (dict(intrinsics=torch.zeros(1, 4).expand(2**29, 4)), ValueError,
         "intrinsics has 2147483648 elements, but the kernels index with 32-bit offsets"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_rejected_inputs(scene, replace, error, message):
    edges = dict(src_frames=torch.tensor([0, 1, 2]), dst_frames=torch.tensor([1, 2, 3]),
                 patch_ids=torch.tensor([0, 5, 9]))
    edges.update(replace)
    device = scene.poses.device
    with pytest.raises(error, match=message):
        call(scene, **{name: tensor.to(device) for name, tensor in edges.items()})


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_autocast_region_changes_nothing(scene, dtype):
    reference = call(scene)
    with torch.autocast(scene.poses.device.type, dtype=dtype):
        coords = call(scene)
    assert coords.dtype == torch.float32 and torch.equal(coords, reference)


def test_devices_must_agree(scene):
    meta = scene.poses.to("meta")
    with pytest.raises(ValueError, match="poses is on meta but|is on cpu but poses is on meta"):
        call(scene, poses=meta)
