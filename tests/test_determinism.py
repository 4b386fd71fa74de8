"""CPU results are bit-identical from run to run and at any thread count: 1, 2, 3 and all
threads, on the large scene (about 110,000 edges), which spreads every launch over several
threads and makes a thread-dependent reduction or factorisation show."""

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb

GRAIN = 256  # edges per task of the CPU layer: the scene must give every thread several tasks


@pytest.fixture(scope="module")
def large():
    scene = make_scene(size="large", noise=0.5, seed=5)
    return perturb(scene, rot=0.005, trans=0.02, depth=0.1, fixed=2, seed=5)


def results(scene, threads):
    """poses, patches after two iterations and the reprojection, with `threads` threads."""
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        scene = scene.clone()
        tessvar.forward(*scene.forward_args(1e-4, 2, None, 2))
        coords = tessvar.reproject(scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    finally:
        torch.set_num_threads(before)
    return {"poses": scene.poses, "patches": scene.patches, "coords": coords}


def test_bit_identical_across_runs_and_thread_counts(large):
    counts = sorted({1, 2, 3, torch.get_num_threads()})
    assert large.num_edges >= 4 * GRAIN * counts[-1]
    reference = results(large, 1)
    differ = []
    for count in counts:
        for run in range(2):
            got = results(large, count)
            differ += [f"{name} at {count} threads (run {run + 1})" for name in reference
                       if not torch.equal(got[name], reference[name])]
    assert not differ, "differ from 1 thread: " + ", ".join(differ)
