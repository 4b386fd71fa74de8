"""Calls from several Python threads at once, each on its own tensors, give the results of the
same calls made one after another."""

import threading

import torch

import tessvar
from sim.scene import make_scene, perturb

WORKERS = 4


def job(seed, device):
    """forward, reproject and neighbors on a scene of its own; returns every result."""
    scene = perturb(make_scene(frames=8, patches_per_frame=24, radius=3, noise=0.5, seed=seed,
                               device=device), rot=0.01, trans=0.05, depth=0.1, fixed=1, seed=seed)

    def run():
        tessvar.forward(*scene.forward_args(1e-4, 1, None, 2))
        coords = tessvar.reproject(scene.poses, scene.patches, scene.intrinsics, *scene.edges())
        chains = tessvar.neighbors(scene.patch_ids, scene.dst_frames)
        return [scene.poses, scene.patches, coords, *chains]

    return run


def test_concurrent_calls_match_sequential_calls(device):
    sequential = [job(seed, device)() for seed in range(WORKERS)]
    runs = [job(seed, device) for seed in range(WORKERS)]
    results = [None] * WORKERS
    start = threading.Barrier(WORKERS)

    def worker(n):
        start.wait()
        results[n] = runs[n]()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for expected, got in zip(sequential, results):
        assert all(torch.equal(a, b) for a, b in zip(expected, got))
