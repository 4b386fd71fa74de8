"""forward: Gauss-Newton iterations against a dense float64 solve, convergence, and its errors."""

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb
from tests.oracle import gauss_newton_step_ref


def forward(scene, damping=1e-4, frame_begin=2, frame_end=None, iterations=1):
    return tessvar.forward(*scene.forward_args(damping, frame_begin, frame_end, iterations))


@pytest.fixture(scope="module")
def start():
    """A noisy, perturbed scene with random weights: two fixed frames and free ones."""
    scene = make_scene(frames=8, patches_per_frame=16, radius=3, noise=0.5, seed=5,
                       weights="random")
    return perturb(scene, rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=6)


def shuffled(scene, seed=0):
    """The same edges in a random order, so patch ids are not ascending in edge order."""
    order = torch.randperm(scene.num_edges, generator=torch.Generator().manual_seed(seed))
    s = scene.clone()
    s.src_frames, s.dst_frames, s.patch_ids = (t[order] for t in scene.edges())
    s.targets, s.weights = scene.targets[order], scene.weights[order]
    return s


def step_error(before, after, expected):
    """Largest difference of the update from the expected one, relative to its size."""
    got, want = (after.double() - before.double()), (expected - before.double())
    return ((got - want).abs().max() / want.abs().max()).item()


@pytest.mark.parametrize(
    "frame_begin, damping",
    [(2, 1e-4), (1, 1e-2), (2, "per-patch")],
    ids=["two-fixed", "one-fixed", "per-patch-damping"],
)
def test_one_iteration_matches_dense_solve(start, frame_begin, damping):
    scene = shuffled(start)
    M = scene.patch_ids.unique().numel()
    if damping == "per-patch":
        damping = torch.linspace(1e-3, 1.0, M)  # entry s belongs to the s-th smallest patch id
    expected = gauss_newton_step_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                     scene.weights, damping, *scene.edges(), frame_begin,
                                     scene.num_frames)
    before = scene.clone()
    assert forward(scene, damping, frame_begin) == []
    assert step_error(before.poses, scene.poses, expected["poses"]) < 2e-3
    assert step_error(before.patches[:, 2], scene.patches[:, 2], expected["patches"][:, 2]) < 2e-3
    assert torch.equal(scene.poses[:frame_begin], before.poses[:frame_begin])


def test_no_free_frames_moves_only_inverse_depths(start):
    scene = start.clone()
    F = scene.num_frames
    expected = gauss_newton_step_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                     scene.weights, 0.5, *scene.edges(), F, F)
    before = scene.clone()
    forward(scene, 0.5, frame_begin=F, frame_end=F)
    assert torch.equal(scene.poses, before.poses)
    torch.testing.assert_close(scene.patches.double(), expected["patches"], rtol=1e-5, atol=1e-6)


def test_convergence_to_ground_truth():
    truth = make_scene(frames=10, patches_per_frame=24, radius=4, noise=0.0, seed=11)
    scene = perturb(truth, rot=0.01, trans=0.03, depth=0.15, fixed=2, seed=12)
    initial = (scene.poses - truth.gt_poses).abs().max()
    for _ in range(6):
        forward(scene, 1e-4, frame_begin=2, iterations=2)
    assert initial > 1e-2
    torch.testing.assert_close(scene.poses, truth.gt_poses, rtol=0, atol=2e-4)
    named = truth.patch_ids.unique()
    torch.testing.assert_close(scene.patches[named], truth.gt_patches[named], rtol=1e-3, atol=1e-5)


def test_two_iterations_equal_two_calls(start):
    once, twice = start.clone(), start.clone()
    forward(once, iterations=2)
    forward(twice)
    forward(twice)
    assert torch.equal(once.poses, twice.poses) and torch.equal(once.patches, twice.patches)


def test_batched_shapes_carry_the_updates(start):
    flat, batched = start.clone(), start.clone()
    batched.poses, batched.patches = batched.poses[None].clone(), batched.patches[None].clone()
    forward(flat)
    forward(batched, frame_end=flat.num_frames)
    assert batched.poses.shape == (1,) + flat.poses.shape
    assert torch.equal(batched.poses[0], flat.poses) and torch.equal(batched.patches[0],
                                                                     flat.patches)


def keep_edges(scene, keep):
    scene.src_frames, scene.dst_frames, scene.patch_ids = (t[keep] for t in scene.edges())
    scene.targets, scene.weights = scene.targets[keep], scene.weights[keep]


def test_untouched_state(start):
    scene = start.clone()
    keep_edges(scene, (scene.src_frames < 6) & (scene.dst_frames < 6))
    unnamed = torch.ones(scene.num_patches, dtype=torch.bool)
    unnamed[scene.patch_ids] = False
    scene.patches[unnamed, 2] = 7.0  # would be reset or moved if written
    before = scene.clone()
    forward(scene, frame_begin=3, frame_end=6, iterations=2)
    assert torch.equal(scene.poses[:3], before.poses[:3])
    assert torch.equal(scene.poses[6:], before.poses[6:])
    assert not torch.equal(scene.poses[3:6], before.poses[3:6])
    assert torch.equal(scene.patches[unnamed], before.patches[unnamed])
    assert torch.equal(scene.patches[:, :2], before.patches[:, :2])


@pytest.mark.parametrize("iterations", [0, -3])
def test_no_iterations_change_nothing(start, iterations):
    scene = start.clone()
    before = scene.clone()
    assert forward(scene, iterations=iterations) == []
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)
    with pytest.raises(RuntimeError, match="view|invalid"):
        tessvar.forward(scene.poses[:, :6], *scene.forward_args(iterations=iterations)[1:])


def test_no_edges_leaves_poses_unchanged(start):
    scene = start.clone()
    empty = torch.zeros(0, dtype=torch.int64)
    scene.src_frames = scene.dst_frames = scene.patch_ids = empty
    before = scene.clone()
    forward(scene, frame_begin=2)
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)


def test_edges_on_fixed_frames_only_leave_poses_unchanged(start):
    scene = start.clone()
    keep_edges(scene, (scene.src_frames < 2) & (scene.dst_frames < 2))
    before = scene.clone()
    forward(scene, frame_begin=2)
    assert torch.equal(scene.poses, before.poses)
    assert not torch.equal(scene.patches, before.patches)


def test_failed_factorisation_raises_and_keeps_the_tensors(start):
    scene = start.clone()
    scene.weights = -scene.weights
    before = scene.clone()
    with pytest.raises(RuntimeError, match="positive-definite"):
        forward(scene)
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)


I64 = torch.int64


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(poses=lambda s: s.poses.double()), TypeError, "poses must hold Float"),
        (dict(damping=lambda s: torch.tensor([1], dtype=torch.int32)), TypeError, "damping"),
        (dict(src_frames=lambda s: s.src_frames.int()), TypeError, "src_frames must hold Long"),
        (dict(weights=lambda s: s.weights.half()), TypeError, "weights"),
        (dict(src_frames=lambda s: s.src_frames[:, None]), ValueError, "one-dimensional"),
        (dict(damping=lambda s: torch.ones(1, 1)), ValueError, "damping must be one-dim"),
        (dict(frame_begin=-1), IndexError, "frame_begin is -1"),
        (dict(frame_begin=5, frame_end=4), ValueError, "frame_begin is 5 but frame_end is 4"),
        (dict(frame_end=9), IndexError, "frame_end is 9 but poses has 8 frames"),
        (dict(frame_end=6), IndexError, "holds 7 but frame_end is 6"),
        (dict(dst_frames=lambda s: torch.where(s.dst_frames == 3, -1, s.dst_frames)), IndexError,
         "dst_frames holds -1"),
        (dict(patch_ids=lambda s: torch.where(s.patch_ids == 5, 128, s.patch_ids)), IndexError,
         "patch_ids holds 128 but patches has 128"),
        (dict(patch_ids=lambda s: s.patch_ids + 2**32), IndexError, "patch_ids holds"),
        (dict(patches=lambda s: s.patches[:, :, :1, :1].contiguous()), ValueError,
         "patch size of at least 2"),
        (dict(dst_frames=lambda s: s.dst_frames[:-1]), ValueError, "dst_frames has"),
        (dict(patch_ids=lambda s: s.patch_ids[:-1]), ValueError, "patch_ids has"),
        (dict(targets=lambda s: s.targets[:-1]), ValueError, "targets has"),
        (dict(weights=lambda s: s.weights[:-1]), ValueError, "weights has"),
        (dict(intrinsics=lambda s: torch.zeros(0, 4)), ValueError, "intrinsics has 0 rows"),
        (dict(damping=lambda s: torch.ones(2)), ValueError, "damping has 2 entries"),
        (dict(damping=lambda s: s.poses.new_ones(1, device="meta")), ValueError, "is on meta"),
        (dict(poses=lambda s: s.poses[:, :6]), RuntimeError, "view|invalid"),
        (dict(patches=lambda s: s.patches[0]), IndexError, "Dimension out of range"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_rejected_inputs_change_nothing(start, change, error, message):
    scene = start.clone()
    names = ["poses", "patches", "intrinsics", "targets", "weights", "damping", "src_frames",
             "dst_frames", "patch_ids", "frame_begin", "frame_end", "iterations"]
    args = dict(zip(names, scene.forward_args(1e-4, 2, None, 2)))
    for name, value in change.items():
        args[name] = value(scene) if callable(value) else value
    before = scene.clone()
    with pytest.raises(error, match=message):
        tessvar.forward(*args.values())
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)
