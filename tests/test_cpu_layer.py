"""The CPU layer's block-sparse solve: the elimination against the dense product in float64, the
factorisation where its fill matters, and the AVX2 and AVX-512 builds against the baseline
build."""

import pytest
import torch

from sim.scene import make_scene, perturb
from tests import probe
from tests.oracle import gauss_newton_step_ref
from tests.test_forward import step_error_bound

F32_EPS = 2.0 ** -24  # unit roundoff of float32


SMALL_WINDOW = dict(frames=9, patches_per_frame=16, radius=3)
# About 2,000 products per stored block and some patches seen by one free frame only: each block
# sums many float chunks, and the elimination is split into several chunks that begin inside
# block rows.
CROWDED_WINDOW = dict(frames=8, patches_per_frame=300, radius=7)
# A sparse window with its frames shuffled (seed 1): block rows whose fill is many times wider
# than their own few products, beside rows of many.
WIDE_FILL_WINDOW = dict(frames=60, patches_per_frame=2, radius=2)


@pytest.fixture(scope="module",
                params=[(2, 1e-4, SMALL_WINDOW, None), (1, "per-patch", SMALL_WINDOW, None),
                        (2, 1e-4, CROWDED_WINDOW, None), (2, 1e-4, WIDE_FILL_WINDOW, 1)],
                ids=["two-fixed", "one-fixed-per-patch-damping", "many-products-per-block",
                     "wide-fill-few-products"])
def problem(request):
    frame_begin, damping, window, shuffle_seed = request.param
    scene = perturb(make_scene(**window, noise=0.5, seed=21, weights="random"), rot=0.01,
                    trans=0.03, depth=0.1, fixed=frame_begin, seed=22)
    if shuffle_seed is not None:
        scene = shuffled_frames(scene, frame_begin, shuffle_seed)
    M = scene.patch_ids.unique().numel()
    damping = (torch.linspace(1e-3, 1.0, M) if damping == "per-patch"
               else torch.tensor([damping]))
    return scene, damping, frame_begin


def test_reduced_system_matches_dense_float64_product(problem):
    scene, damping, frame_begin = problem
    args = (scene.poses, scene.patches, scene.intrinsics, scene.targets, scene.weights)
    edges = (*scene.edges(), frame_begin, scene.num_frames)
    B, G, D, v, u, _ = (x.double() for x in probe.load().normal_equations(*args, *edges))
    S, rhs = probe.load().reduced_system(*args, damping, *edges)

    # The dense elimination of the same float32 buffers, in float64.
    q = 1.0 / (D + damping.double())
    products = (G * q) @ G.T
    expected = B - products
    expected += torch.diag(1e-4 * torch.diagonal(expected) + 1.0)
    # Each entry sums at most M products of three rounded factors and subtracts the sum once, so
    # it is within (M + 6)·u of the sum of the magnitudes of its terms (the classical bound for
    # a float32 sum of M terms), plus the rounding of the regularisation on the diagonal.
    M = G.shape[1]
    magnitude = B.abs() + (G.abs() * q.abs()) @ G.abs().T
    magnitude += torch.diag(2 * torch.diagonal(magnitude) + 1.0)
    bound = (M + 6) * F32_EPS * magnitude
    upper = torch.triu(torch.ones_like(S, dtype=torch.bool))
    assert ((S.double() - expected).abs() <= bound)[upper].all()
    assert torch.equal(S, S.T)

    expected_rhs = v - (G * q) @ u
    rhs_bound = (M + 6) * F32_EPS * (v.abs() + (G.abs() * q.abs()) @ u.abs())
    assert ((rhs.double() - expected_rhs).abs() <= rhs_bound).all()


def shuffled_frames(scene, fixed, seed):
    """The scene with its free frames renumbered at random: a band of frames seen together
    becomes a scattered pattern whose factorisation fills in."""
    F = scene.num_frames
    order = torch.cat([torch.arange(fixed), fixed + torch.randperm(
        F - fixed, generator=torch.Generator().manual_seed(seed))])
    new_index = torch.empty_like(order)
    new_index[order] = torch.arange(F)
    s = scene.clone()
    s.poses = scene.poses[order].clone()
    s.src_frames, s.dst_frames = new_index[scene.src_frames], new_index[scene.dst_frames]
    return s


@pytest.mark.parametrize("seed", [0, 1])
def test_factorisation_with_fill_matches_dense_solve(seed):
    truth = make_scene(frames=14, patches_per_frame=12, radius=1, noise=0.5, seed=30 + seed,
                       weights="random")
    scene = shuffled_frames(perturb(truth, rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=seed),
                            2, seed)
    expected = gauss_newton_step_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                     scene.weights, 1e-4, *scene.edges(), 2, scene.num_frames)
    before = scene.clone()
    probe.load().forward(*scene.forward_args(1e-4, 2, None, 1))
    # The fill changes the order of the factorisation's sums, not its stability: the step keeps
    # the bound the dense-solve tests of forward derive from the reduced system's conditioning.
    moved = expected["poses"] - before.poses.double()
    error = (scene.poses.double() - expected["poses"]).abs().max() / moved.abs().max()
    assert error < step_error_bound(expected["normal"], 1e-4)


# The builds compared bit for bit with the baseline build, and what the CPU needs for each.
WIDER_BUILDS = {"avx2": "AVX2", "avx512": "AVX-512 (F, VL, DQ and BW)"}


@pytest.mark.parametrize("build", list(WIDER_BUILDS))
def test_wider_build_gives_the_baseline_bits(build):
    if build not in probe.builds_of_this_cpu():
        pytest.skip(f"this CPU has no {WIDER_BUILDS[build]}")
    p = probe.load()
    scene = perturb(make_scene(frames=12, patches_per_frame=32, radius=4, noise=0.5, seed=40,
                               weights="random"), fixed=2, seed=41)
    results = []
    for name in ("baseline", build):
        with probe.builds_up_to(name):
            assert p.widest_build() == getattr(p.Build, name)
            s = scene.clone()
            p.forward(*s.forward_args(1e-4, 2, None, 2))
            results.append((s.poses, s.patches))
    (poses, patches), (poses_wide, patches_wide) = results
    assert not torch.equal(poses, scene.poses)
    assert torch.equal(poses, poses_wide) and torch.equal(patches, patches_wide)


def patch_id_cases():
    generator = torch.Generator().manual_seed(50)
    dense = torch.randint(0, 3000, (20_000,), generator=generator)
    return {  # name: (patch ids, number of patches)
        "none": (torch.zeros(0, dtype=torch.long), 5),
        "one id repeated": (torch.full((7,), 3), 4),
        "every id": (torch.randperm(500, generator=generator), 500),
        "dense": (dense, 3000),
        "strided view": (dense[::3], 3000),
        "spread over far more patches than edges": (
            torch.randint(0, 10**7, (1000,), generator=generator), 10**7),
        # A table numbered in many chunks, some of them without any id, and the first and the
        # last id present.
        "a long table with empty stretches": (torch.cat([
            torch.tensor([0, 299_999]), torch.randint(0, 70_000, (40_000,), generator=generator),
            torch.randint(210_000, 300_000, (40_000,), generator=generator)]), 300_000),
    }


@pytest.mark.parametrize("name", list(patch_id_cases()))
def test_patch_slots_are_the_sorted_unique_ids_and_their_inverse(name):
    ids, patches = patch_id_cases()[name]
    expected_active, expected_slot = torch.unique(ids, sorted=True, return_inverse=True)
    threads = torch.get_num_threads()
    try:
        for count in sorted({1, 2, 3, threads}):
            torch.set_num_threads(count)
            active, slot = probe.load().patch_slots(ids, patches)
            assert torch.equal(active, expected_active) and torch.equal(slot, expected_slot), count
    finally:
        torch.set_num_threads(threads)


# Windows whose factorisation spans many panels of block rows and splits each over the threads:
# every frame seeing every patch (a dense factor), and each frame seeing the patches of the frames
# within 30 (a band with fill, whose rows reach only parts of a panel and of the rows below it).
PARALLEL_WINDOWS = {"co-visible": dict(radius=120), "banded": dict(radius=30)}


@pytest.mark.parametrize("window", list(PARALLEL_WINDOWS))
def test_wide_window_factorises_in_parallel_with_the_same_bits(window):
    """The factorisation of a window of 118 free frames is split over the threads: the step
    matches the dense solve within the bound the reduced system's conditioning gives, and its bits
    do not depend on the thread count nor on the build (baseline, AVX2 or AVX-512)."""
    truth = make_scene(frames=120, patches_per_frame=1, noise=0.5, seed=60, weights="random",
                       **PARALLEL_WINDOWS[window])
    scene = perturb(truth, rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=61)
    expected = gauss_newton_step_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                     scene.weights, 1e-4, *scene.edges(), 2, scene.num_frames)
    p = probe.load()
    threads = torch.get_num_threads()
    results = {}
    try:
        for build in probe.builds_of_this_cpu():
            with probe.builds_up_to(build):
                for count in sorted({1, 2, 3, max(threads, 4)}):
                    torch.set_num_threads(count)
                    s = scene.clone()
                    p.forward(*s.forward_args(1e-4, 2, None, 1))
                    results[build, count] = (s.poses, s.patches)
        # The bound's dense condition number on one thread: the tensor library's threads wait
        # for each other on a busy machine.
        torch.set_num_threads(1)
        bound = step_error_bound(expected["normal"], 1e-4)
    finally:
        torch.set_num_threads(threads)
    poses, patches = next(iter(results.values()))
    differ = [key for key, (q, z) in results.items()
              if not (torch.equal(q, poses) and torch.equal(z, patches))]
    assert not differ, f"(build, threads) differing from the first: {differ}"
    moved = expected["poses"] - scene.poses.double()
    error = (poses.double() - expected["poses"]).abs().max() / moved.abs().max()
    assert error < bound
