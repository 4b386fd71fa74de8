"""CPU results are bit-identical from run to run and across thread counts, on a scene large
enough to spread every stage over several threads."""

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb

GRAIN = 256  # edges per task of the CPU layer: the scene must give every thread several tasks


@pytest.fixture(scope="module")
def large():
    scene = make_scene(size="large", noise=0.5, seed=5)
    return perturb(scene, rot=0.005, trans=0.02, depth=0.1, fixed=2, seed=5)


@pytest.fixture(params=[4, None], ids=["4-threads", "all-threads"])
def threads(request):
    before = torch.get_num_threads()
    count = request.param or before
    torch.set_num_threads(count)
    yield count
    torch.set_num_threads(before)


def results(scene):
    scene = scene.clone()
    tessvar.forward(*scene.forward_args(1e-4, 2, None, 2))
    coords = tessvar.reproject(scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    return scene.poses, scene.patches, coords


def test_repeated_runs_are_bit_identical(large, threads):
    assert large.num_edges >= 4 * GRAIN * threads
    first = results(large)
    for _ in range(2):
        assert all(torch.equal(a, b) for a, b in zip(first, results(large)))


def test_thread_counts_give_the_same_bits(large):
    """1, 2, 3 and all threads: every entry is summed by one task in a fixed order, and the
    factorisation is the module's own, so the partition of the work never shows in the bits."""
    before = torch.get_num_threads()
    counts = sorted({1, 2, 3, before})
    outcomes = []
    try:
        for count in counts:
            torch.set_num_threads(count)
            outcomes.append(results(large))
    finally:
        torch.set_num_threads(before)
    for count, outcome in zip(counts[1:], outcomes[1:]):
        assert all(torch.equal(a, b) for a, b in zip(outcomes[0], outcome)), f"{count} threads"
