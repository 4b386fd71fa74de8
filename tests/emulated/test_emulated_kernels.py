"""The emulated CUDA kernels against the CPU layer, for several grid sizes.

Reprojection and the retractions write each item once, so they must agree bit for bit; the
normal-equation buffers are the same sums formed in another order, so they agree to rounding.
The tests that read the camera run two cameras one after the other, so a kernel that reads the
block-shared camera before its barrier reads the previous launch's.
"""

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb
from tests import probe as cpu_probe

from . import module, probe, runtime

CAMERAS = [None, torch.tensor([[180.0, 210.0, 150.0, 110.0]])]  # None: the scene's own

# (blocks, threads, block-order seed): None is the GPU launch (256 threads per block, one thread
# per item, blocks in ascending order); one thread for everything; few threads walking many items
# each, in a shuffled block order; more blocks than items, shuffled.
SHAPES = [None, (1, 1, 0), (1, 32, 0), (3, 64, 1), (40, 128, 2)]


@pytest.fixture(params=SHAPES, ids=lambda s: "gpu-shape" if s is None else "x".join(map(str, s)))
def launch_shape(request):
    if request.param is not None:
        runtime().set_launch_shape(*request.param[:2])
        runtime().set_block_order(request.param[2])
    yield request.param
    runtime().set_launch_shape(0, 0)
    runtime().set_block_order(0)


@pytest.fixture(scope="module")
def scene():
    """Perturbed, noisy, random weights, edges shuffled so patch ids are not in edge order."""
    truth = make_scene(frames=6, patches_per_frame=10, radius=2, noise=1.0, seed=3,
                       weights="random")
    scene = perturb(truth, rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=4)
    order = torch.randperm(scene.num_edges, generator=torch.Generator().manual_seed(5))
    scene.src_frames, scene.dst_frames, scene.patch_ids = (t[order] for t in scene.edges())
    scene.targets, scene.weights = scene.targets[order], scene.weights[order]
    return scene


def with_camera(scene, camera):
    s = scene.clone()
    if camera is not None:
        s.intrinsics = camera
    return s


def assert_close_to_rounding(got, expected):
    """Equal up to float32 rounding of sums whose terms are as large as the largest entry: sums
    of a few dozen terms in another order differ by a few rounding units (6e-8) of the largest
    term, far below the bound of 1e-5 of the largest entry."""
    scale = expected.abs().max().clamp(min=1.0)
    torch.testing.assert_close(got / scale, expected / scale, rtol=0, atol=1e-5)


def test_reproject_is_bit_identical_to_cpu_layer(scene, launch_shape):
    for camera in CAMERAS:
        s = with_camera(scene, camera)
        args = (s.poses, s.patches, s.intrinsics, *s.edges())
        assert torch.equal(module().reproject(*args), tessvar.reproject(*args))


@pytest.mark.parametrize("frame_begin", [0, 2])
def test_buffers_match_cpu_layer_to_rounding(scene, launch_shape, frame_begin):
    for camera in CAMERAS:
        s = with_camera(scene, camera)
        args = (s.poses, s.patches, s.intrinsics, s.targets, s.weights, *s.edges(),
                frame_begin, s.num_frames)
        got, expected = probe().normal_equations(*args), cpu_probe.load().normal_equations(*args)
        assert expected[0].any() and torch.equal(got[5], expected[5])  # active patches
        for buffer, reference in zip(got[:5], expected[:5]):
            assert_close_to_rounding(buffer, reference)
        assert_close_to_rounding(got[0], got[0].T)


def test_retractions_are_bit_identical_to_cpu_layer(scene, launch_shape):
    g = torch.Generator().manual_seed(7)
    pose_update = 0.1 * torch.randn(scene.num_frames - 1, 6, generator=g)
    active = torch.arange(1, scene.num_patches, 2)
    depth_update = torch.randn(active.numel(), generator=g)
    depth_update[::7] = float("nan")
    results = []
    for retract in (probe(), cpu_probe.load()):
        poses, patches = scene.poses.clone(), scene.patches.clone()
        retract.retract_poses(1, scene.num_frames, poses, pose_update)
        retract.retract_patches(active, patches, depth_update)
        results.append((poses, patches))
    (poses, patches), (cpu_poses, cpu_patches) = results
    assert not torch.equal(poses, scene.poses) and not torch.equal(patches, scene.patches)
    assert torch.equal(poses, cpu_poses) and torch.equal(patches, cpu_patches)


def test_forward_matches_cpu_layer(scene, launch_shape):
    for camera in CAMERAS:
        emulated, cpu = with_camera(scene, camera), with_camera(scene, camera)
        assert module().forward(*emulated.forward_args(1e-4, 2, None, 2)) == []
        tessvar.forward(*cpu.forward_args(1e-4, 2, None, 2))
        assert not torch.equal(emulated.poses, scene.poses)
        # Measured spread: the two differ only by the rounding of sums formed in another order
        # and of the dense solve, carried through two solves; over the launch shapes and cameras the largest difference is 0.08
        # of the pose bound and 0.43 of the inverse-depth bound (margins 12 and 2.3).
        torch.testing.assert_close(emulated.poses, cpu.poses, rtol=0, atol=1e-5)
        torch.testing.assert_close(emulated.patches, cpu.patches, rtol=1e-4, atol=1e-6)
