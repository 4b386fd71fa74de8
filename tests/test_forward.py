"""forward: Gauss-Newton iterations against a dense float64 solve, convergence, and its errors."""

import re

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb
from tests.child import SANITIZED, run_child
from tests.oracle import gauss_newton_step_ref


def forward(scene, damping=1e-4, frame_begin=2, frame_end=None, iterations=1):
    return tessvar.forward(*scene.forward_args(damping, frame_begin, frame_end, iterations))


@pytest.fixture(scope="module")
def start(device):
    """A noisy, perturbed scene with random weights: two fixed frames and free ones."""
    scene = make_scene(frames=8, patches_per_frame=16, radius=3, noise=0.5, seed=5,
                       weights="random", device=device)
    return perturb(scene, rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=6)


def shuffled(scene, seed=0):
    """The same edges in a random order, so patch ids are not ascending in edge order."""
    order = torch.randperm(scene.num_edges, generator=torch.Generator().manual_seed(seed))
    order = order.to(scene.poses.device)
    s = scene.clone()
    s.src_frames, s.dst_frames, s.patch_ids = (t[order] for t in scene.edges())
    s.targets, s.weights = scene.targets[order], scene.weights[order]
    return s


def step_error(before, after, expected):
    """Largest difference of the update from the expected one, relative to its size."""
    got, want = (after.double() - before.double()).cpu(), (expected - before.double().cpu())
    return ((got - want).abs().max() / want.abs().max()).item()


FLOAT32_ROUNDING = 2.0**-24  # unit roundoff u of float32
# The float32 assembly, elimination and Cholesky solve perturb the diagonally scaled reduced
# system by a few units u; a backward-stable solve turns that into a relative step error of a
# small multiple of κ·u, κ the condition number of the scaled system (the Cholesky factorisation
# does not depend on the diagonal scaling). Over 200 copies of each case below with the targets
# moved by ±1 ulp, the error reached 2.3·κ·u on one x86-64 CPU (AVX-512, also under
# MKL_CBWR=COMPATIBLE) and 2.5·κ·u on another (AMD EPYC, AVX2); 8 leaves a margin of 3.
STEP_ERROR_FACTOR = 8


def step_error_bound(normal, damping):
    """STEP_ERROR_FACTOR·κ·u for the regularised reduced system of the float64 normal equations."""
    M = len(normal.active)
    lam = torch.as_tensor(damping, dtype=torch.float64).reshape(-1).cpu().expand(M)
    S = normal.B - (normal.G / (normal.D + lam)) @ normal.G.T
    A = S + torch.diag(1e-4 * torch.diagonal(S) + 1.0)
    scale = torch.diagonal(A).rsqrt()
    kappa = torch.linalg.cond(scale[:, None] * A * scale[None, :]).item()
    return STEP_ERROR_FACTOR * kappa * FLOAT32_ROUNDING


@pytest.mark.parametrize(
    "frame_begin, damping",
    [(2, 1e-4), (1, 1e-2), (2, "per-patch")],
    ids=["two-fixed", "one-fixed", "per-patch-damping"],
)
def test_one_iteration_matches_dense_solve(start, frame_begin, damping):
    scene = shuffled(start)
    M = scene.patch_ids.unique().numel()
    if damping == "per-patch":
        # Entry s belongs to the s-th smallest patch id.
        damping = torch.linspace(1e-3, 1.0, M, device=scene.poses.device)
    expected = gauss_newton_step_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                     scene.weights, damping, *scene.edges(), frame_begin,
                                     scene.num_frames)
    bound = step_error_bound(expected["normal"], damping)
    before = scene.clone()
    assert forward(scene, damping, frame_begin) == []
    assert step_error(before.poses, scene.poses, expected["poses"]) < bound
    assert step_error(before.patches[:, 2], scene.patches[:, 2], expected["patches"][:, 2]) < bound
    assert torch.equal(scene.poses[:frame_begin], before.poses[:frame_begin])


def test_no_free_frames_moves_only_inverse_depths(start):
    scene = start.clone()
    F = scene.num_frames
    expected = gauss_newton_step_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                     scene.weights, 0.5, *scene.edges(), F, F)
    before = scene.clone()
    forward(scene, 0.5, frame_begin=F, frame_end=F)
    assert torch.equal(scene.poses, before.poses)
    # Each increment is u_s / (D_s + λ), a ratio of two sums of positive and mixed-sign terms over
    # a patch's few edges: no system to condition it, only the float32 rounding of those sums.
    # rtol 1e-5 is 80 u, atol 1e-6 covers increments that cancel to near zero.
    torch.testing.assert_close(scene.patches.double().cpu(), expected["patches"], rtol=1e-5,
                               atol=1e-6)


def test_convergence_to_ground_truth(device):
    truth = make_scene(frames=10, patches_per_frame=24, radius=4, noise=0.0, seed=11,
                       device=device)
    scene = perturb(truth, rot=0.01, trans=0.03, depth=0.15, fixed=2, seed=12)
    initial = (scene.poses - truth.gt_poses).abs().max()
    for _ in range(6):
        forward(scene, 1e-4, frame_begin=2, iterations=2)
    assert initial > 1e-2
    # Noise-free targets put the optimum at the truth; the bounds test convergence from an
    # initial error of 5e-2, not rounding. Measured: the converged poses lie within 1e-6 of the
    # truth (6e-7 to 9.5e-7 across MKL code paths and thread counts) and the inverse depths use
    # 0.003 of their bound, so both bounds hold with a wide margin on any CPU.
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
    batched.intrinsics, batched.targets = batched.intrinsics[None], batched.targets[None]
    batched.weights = batched.weights[None]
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
    unnamed = torch.ones(scene.num_patches, dtype=torch.bool, device=scene.poses.device)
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
    with pytest.raises(ValueError, match=r"poses must have shape \(F, 7\)"):
        tessvar.forward(scene.poses[:, :6], *scene.forward_args(iterations=iterations)[1:])


def test_no_edges_leaves_poses_unchanged(start):
    scene = start.clone()
    empty = torch.zeros(0, dtype=torch.int64, device=scene.poses.device)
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
    with pytest.raises(torch.linalg.LinAlgError,
                       match="iteration 1 of 1 could not factorise the reduced pose system; poses "
                             "and patches keep their values from before the call: .*positive-def"):
        forward(scene)
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)


def test_failed_factorisation_in_a_later_iteration_names_it_and_keeps_the_earlier_ones(device):
    """A patch at inverse depth 25 lies behind the second camera, so its one edge, of negative
    weight, is left out of iteration 1; that iteration resets the inverse depth to 1.0, which
    puts the point in front of the camera, and iteration 2 takes the edge in and fails."""
    on = dict(device=device)
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0], [0, 0, -0.5, 0, 0, 0, 1.0]], **on)
    patches = torch.empty(1, 3, 3, 3, **on)
    patches[0, 0], patches[0, 1], patches[0, 2] = 160.0, 120.0, 25.0
    edge = torch.tensor([0], **on), torch.tensor([1], **on), torch.tensor([0], **on)
    args = (poses, patches, torch.tensor([[200.0, 200.0, 160.0, 120.0]], **on),
            torch.tensor([[160.0, 120.0]], **on), torch.full((1, 2), -1e6, **on),
            torch.tensor([1e12], **on), *edge, 1, 2, 3)
    with pytest.raises(torch.linalg.LinAlgError,
                       match="iteration 2 of 3 could not factorise the reduced pose system; poses "
                             "and patches keep the values of iteration 1: .*positive-definite"):
        tessvar.forward(*args)
    assert torch.equal(patches[0, 2].cpu(), torch.ones(3, 3))
    assert torch.equal(poses[1].cpu(), torch.tensor([0, 0, -0.5, 0, 0, 0, 1.0]))


I64 = torch.int64


@pytest.mark.parametrize(
    "change, error, message",
    [
        (dict(poses=lambda s: s.poses.double()), TypeError, "poses must hold Float"),
        (dict(damping=lambda s: s.poses.new_tensor([1], dtype=torch.int32)), TypeError, "damping"),
        (dict(src_frames=lambda s: s.src_frames.int()), TypeError, "src_frames must hold Long"),
        (dict(weights=lambda s: s.weights.half()), TypeError, "weights"),
        (dict(src_frames=lambda s: s.src_frames[:, None]), ValueError, "one-dimensional"),
        (dict(damping=lambda s: s.poses.new_ones(1, 1)), ValueError, "damping must be one-dim"),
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
        (dict(patches=lambda s: s.patches.new_zeros(len(s.patches), 3, 0, 0)), ValueError,
         "patches must have a patch size of at least 2, got 0"),
        # 2**31 elements in a few bytes: more than 32-bit offsets count.
        (dict(intrinsics=lambda s: s.intrinsics.expand(2**29, 4)), ValueError,
         "intrinsics has 2147483648 elements, but the kernels index with 32-bit offsets"),
        (dict(dst_frames=lambda s: s.dst_frames[:-1]), ValueError, "dst_frames has"),
        (dict(patch_ids=lambda s: s.patch_ids[:-1]), ValueError, "patch_ids has"),
        (dict(targets=lambda s: s.targets[:-1]), ValueError, "targets has"),
        (dict(weights=lambda s: s.weights[:-1]), ValueError, "weights has"),
        (dict(intrinsics=lambda s: s.poses.new_zeros(0, 4)), ValueError, "intrinsics has 0 rows"),
        (dict(damping=lambda s: s.poses.new_ones(2)), ValueError, "damping has 2 entries"),
        (dict(damping=lambda s: s.poses.new_ones(1, device="meta")), ValueError, "is on meta"),
        (dict(poses=lambda s: s.poses[:, :6]), ValueError,
         r"poses must have shape \(F, 7\) or \(1, F, 7\), got \[8, 6\]"),
        (dict(patches=lambda s: s.patches[0]), ValueError, r"patches must have shape .*\[3, 3, 3\]"),
        # Shapes a view would take but that mean something else: two batches of frames read as
        # 2F frames, (2, E) targets read as E pairs of the wrong elements, flat weights.
        (dict(poses=lambda s: torch.cat([s.poses[None], s.poses[None]])), ValueError,
         r"poses must have shape .*\[2, 8, 7\]"),
        (dict(targets=lambda s: s.targets.T.contiguous()), ValueError,
         r"targets must have shape \(E, 2\) or \(1, E, 2\)"),
        (dict(weights=lambda s: s.weights.reshape(-1)), ValueError, "weights must have shape"),
        (dict(patches=lambda s: s.patches[None, None]), ValueError, "patches must have shape"),
        (dict(patches=lambda s: s.patches[..., :2]), ValueError, "patches must have shape"),
        (dict(intrinsics=lambda s: torch.stack([s.intrinsics, s.intrinsics])), ValueError,
         r"intrinsics must have shape \(C, 4\) or \(1, C, 4\), got \[2, 1, 4\]"),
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


@pytest.mark.parametrize("strided", [False, True], ids=["contiguous", "strided"])
@pytest.mark.parametrize("at", [0, 150_001, -1], ids=["first", "middle", "last"])
def test_an_index_out_of_range_is_found_anywhere_in_a_long_edge_list(start, strided, at):
    """The indices' range is read in chunks over the threads: a bad entry in any chunk, of a
    contiguous or a strided list, is found at any thread count."""
    scene = start.clone()
    repeats = -(-300_000 // len(scene.src_frames))
    args = list(scene.forward_args(1e-4, 2, None, 1))
    for k in (3, 4, 6, 7, 8):  # targets, weights and the three index lists, E rows each
        args[k] = args[k].repeat(repeats, *([1] * (args[k].dim() - 1)))
    ids = args[8].clone()
    ids[at] = 128  # one past the last patch
    if strided:
        ids = torch.stack([ids, ids], 1)[:, 0]
    args[8] = ids
    before = scene.clone()
    threads = torch.get_num_threads()
    for count in sorted({1, threads}):
        torch.set_num_threads(count)
        try:
            with pytest.raises(IndexError, match="patch_ids holds 128 but patches has 128"):
                tessvar.forward(*args)
        finally:
            torch.set_num_threads(threads)
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)


def huge_weights_on_fixed_frames(scene):
    """Weights of 1e38 on the edges between the two fixed frames: their inverse-depth rows
    overflow while the reduced pose system stays finite and factorises."""
    fixed = (scene.src_frames < 2) & (scene.dst_frames < 2)
    scene.weights[fixed] = 1e38
    return dict(frame_begin=2)


def nan_damping_depths_only(scene):
    return dict(damping=float("nan"), frame_begin=scene.num_frames)


def huge_weights_depths_only(scene):
    scene.weights[:] = 1e38
    return dict(frame_begin=scene.num_frames)


def nan_damping(scene):
    return dict(damping=float("nan"), frame_begin=2)


def huge_weights(scene):
    scene.weights[:] = 1e38
    return dict(frame_begin=2)


@pytest.mark.parametrize("make", [nan_damping, huge_weights])
def test_non_finite_systems_with_free_frames_fail_to_factorise(start, make):
    """With frames optimised, a NaN damping or huge weights make the reduced pose system
    non-finite: the factorisation fails, before the increments are formed."""
    scene = start.clone()
    call = make(scene)
    before = scene.clone()
    with pytest.raises(torch.linalg.LinAlgError,
                       match="iteration 1 of 2 could not factorise .* from before the call"):
        forward(scene, call.get("damping", 1e-4), call["frame_begin"], scene.num_frames, 2)
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)


@pytest.mark.parametrize(
    "make, increments",
    [(huge_weights_on_fixed_frames, "pose increments"),
     (nan_damping_depths_only, "inverse-depth increments"),
     (huge_weights_depths_only, "inverse-depth increments")],
    ids=["huge-weights-fixed-frames", "nan-damping-depths-only", "huge-weights-depths-only"],
)
def test_non_finite_increments_raise_and_keep_the_tensors(start, make, increments):
    scene = start.clone()
    call = make(scene)
    before = scene.clone()
    with pytest.raises(torch.linalg.LinAlgError,
                       match=f"iteration 1 of 2 gave .*{increments}.* not finite"):
        forward(scene, call.get("damping", 1e-4), call["frame_begin"], scene.num_frames, 2)
    assert torch.equal(scene.poses, before.poses) and torch.equal(scene.patches, before.patches)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts on a failed allocation")
def test_window_too_large_for_memory_raises_a_memory_error_that_says_how_much():
    """One patch seen from every one of 10,000 free frames joins every two of them: the CPU
    solve stores 50 million 6 × 6 blocks, 9.1 GiB. The child's address space is capped, so the
    allocation fails at once whatever the machine's overcommit setting; it raised a bare
    std::bad_alloc."""
    child = run_child("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
        import torch, tessvar
        frames = 10_001
        poses = torch.zeros(frames, 7)
        poses[:, 6] = 1
        patches = torch.ones(1, 3, 3, 3)
        dst = torch.arange(1, frames)
        src, ids = torch.zeros_like(dst), torch.zeros_like(dst)
        try:
            tessvar.forward(poses, patches, torch.tensor([[200.0, 200, 160, 120]]),
                            torch.zeros(len(dst), 2), torch.ones(len(dst), 2), torch.ones(1),
                            src, dst, ids, 1, frames, 1)
        except MemoryError as error:
            print(error)
        print(int(poses[1:].abs().sum() == frames - 1))
        """)
    assert child.returncode == 0, child.stderr
    message, unchanged = child.stdout.splitlines()
    assert message == ("forward: not enough memory for the CPU solve of 10000 free frames, "
                       "1 patches and 10000 edges: at least 3.6 MiB and at most 9.1 GiB (92 to "
                       "828 bytes per edge as the edges share frame pairs, 90 per free frame, 32 "
                       "per patch, and 196 per stored 6 × 6 block of the reduced pose system: one "
                       "per free frame up to one per pair of them); poses and patches keep their "
                       "values from before the call")
    assert unchanged == "1"


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts on a failed allocation")
def test_memory_running_out_before_the_solve_raises_the_same_memory_error():
    """The set-up before the solve (compact copies, index checks, the patch slots of 1.6 million
    edges) allocates through the tensor library, whose CPU allocator fails with a RuntimeError of
    its own; the call reports it as a MemoryError that says what and how much, and changes
    nothing. The child's address space is capped a few MiB above what it has mapped, less than
    one int64 per edge."""
    child = run_child("""
        import resource
        import torch, tessvar
        torch.set_num_threads(1)
        frames, edges = 8, 1_600_000
        poses = torch.zeros(frames, 7)
        poses[:, 6] = 1
        patches = torch.ones(4, 3, 3, 3)
        src = torch.zeros(edges, dtype=torch.int64)
        dst, ids = torch.ones_like(src), torch.arange(edges) % 4
        args = (poses, patches, torch.tensor([[200.0, 200, 160, 120]]), torch.zeros(edges, 2),
                torch.ones(edges, 2), torch.ones(1), src, dst, ids, 1, frames, 1)
        version = poses._version
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (4 << 20), resource.RLIM_INFINITY))
        try:
            tessvar.forward(*args)
        except MemoryError as error:
            print(error)
        print(int(bool(poses[:, :6].abs().sum() == 0) and poses._version == version))
        """)
    assert child.returncode == 0, child.stderr
    message, unchanged = child.stdout.splitlines()
    assert re.fullmatch(r"forward: not enough memory to set up 7 free frames, 4 patches and "
                        r"1600000 edges: DefaultCPUAllocator: can't allocate memory: you tried "
                        r"to allocate \d+ bytes\..*; poses and patches keep their values from "
                        r"before the call", message), message
    assert unchanged == "1"


def test_patch_ids_beyond_the_edges_are_not_observed(start):
    """patch_ids may be longer than src_frames; the extra entries name no edge's patch."""
    scene = start.clone()
    unnamed = [k for k in range(scene.num_patches) if k not in set(scene.patch_ids.tolist())]
    assert unnamed
    scene.patches[unnamed[0], 2] = torch.arange(9.0).reshape(3, 3) + 0.5  # uneven: rewritten if named
    longer = scene.clone()
    longer.patch_ids = torch.cat([scene.patch_ids, scene.patch_ids.new_tensor(unnamed[:1])])
    forward(scene, iterations=2)
    forward(longer, iterations=2)
    assert torch.equal(longer.poses, scene.poses) and torch.equal(longer.patches, scene.patches)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_autocast_region_changes_nothing(start, dtype):
    """forward computes in float32 inside an autocast region (float16 products made the quick
    start's system indefinite, bfloat16 moved poses by 0.1)."""
    plain, cast = start.clone(), start.clone()
    forward(plain, iterations=2)
    with torch.autocast(start.poses.device.type, dtype=dtype):
        forward(cast, iterations=2)
    assert torch.equal(cast.poses, plain.poses) and torch.equal(cast.patches, plain.patches)
