"""Sums that keep their digits at dense edge counts: r copies of every edge with weight 1 are the
same least-squares problem as one copy with weight r, so one iteration must give the same step
within the rounding the conditioning allows, however many terms each sum of the normal equations
has."""

import functools

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb
from tests.oracle import gauss_newton_step_ref
from tests.test_forward import STEP_ERROR_FACTOR, step_error, step_error_bound

FIXED = 2

# The windows, as make_scene's shape: four frames, two of them free, about 1,000 edges per frame
# (100 copies make about 100,000 edges per frame); twelve frames, ten of them free, 839 edges per
# frame (60 copies make 50,365), whose reduced system is about 50 times worse conditioned.
WINDOWS = {"4 frames": dict(frames=4, patches_per_frame=320, radius=3),
           "12 frames": dict(frames=12, patches_per_frame=96, radius=6)}


@functools.cache
def window(name):
    scene = make_scene(noise=0.5, seed=50, weights="random", **WINDOWS[name])
    return perturb(scene, rot=0.01, trans=0.03, depth=0.1, fixed=FIXED, seed=51)


def copies(scene, r):
    """Every edge r times over, the copies appended in edge order."""
    s = scene.clone()
    s.src_frames, s.dst_frames, s.patch_ids = (t.repeat(r) for t in scene.edges())
    s.targets, s.weights = scene.targets.repeat(r, 1), scene.weights.repeat(r, 1)
    return s


def weighted(scene, r):
    s = scene.clone()
    s.weights = scene.weights * r
    return s


def one_step(scene):
    s = scene.clone()
    tessvar.forward(*s.forward_args(1e-4, FIXED, None, 1))
    return s


@pytest.mark.parametrize("name, r", [("4 frames", 3), ("4 frames", 100), ("12 frames", 60)])
def test_copies_of_every_edge_give_the_step_of_one_weighted_copy(name, r):
    base = window(name)
    many, one = copies(base, r), weighted(base, r)
    per_frame = many.num_edges / many.num_frames
    assert r < 60 or per_frame > 50_000
    # Both solve the same normal equations. Each entry is summed from products that differ only
    # by the rounding of r·w (one unit u), in float chunks of at most a few dozen terms whose
    # totals are added in float64, so the assembled systems differ by a few units u of the sum
    # of the terms' magnitudes, whatever the number of copies; a sequential float32 sum of n
    # terms would differ by up to n units. The dense-solve tests derive that such a system gives
    # a step within STEP_ERROR_FACTOR·κ·u of the exact one (κ the condition number of the
    # diagonally scaled reduced system, the same for both problems), so the two steps lie
    # within twice that of each other.
    expected = gauss_newton_step_ref(one.poses, one.patches, one.intrinsics, one.targets,
                                     one.weights, 1e-4, *one.edges(), FIXED, one.num_frames)
    bound = 2 * step_error_bound(expected["normal"], 1e-4)
    assert bound < 2 * STEP_ERROR_FACTOR * 1e-3, "the test scene must be well conditioned"
    after_many, after_one = one_step(many), one_step(one)
    assert step_error(base.poses, after_many.poses, after_one.poses.double()) < bound
    assert step_error(base.patches[:, 2], after_many.patches[:, 2],
                      after_one.patches[:, 2].double()) < bound
    # Nor do the copies lose accuracy: their step is about as close to the float64 one as the
    # weighted copy's, within 5 times its error (the spread of two problems' roundings through
    # the same system) and 1e-6, about 16 units u of the step, where the weighted copy happens
    # to be almost exact. A reduced system factorised in float32 rounds it to u of its entries,
    # which κ amplifies differently for the two problems: at the 12-frame window the copies'
    # step was then 1.7e-4 from the float64 one, the weighted copy's 5.1e-6.
    for before, got_many, got_one, want in [
            (base.poses, after_many.poses, after_one.poses, expected["poses"]),
            (base.patches[:, 2], after_many.patches[:, 2], after_one.patches[:, 2],
             expected["patches"][:, 2])]:
        assert (step_error(before, got_many, want) <
                5 * step_error(before, got_one, want) + 1e-6)
