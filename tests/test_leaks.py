"""Resident memory stays flat over many calls of each function on the CPU.

`python -m tests.test_leaks [CALLS]`, from the repository root, prints the growth per function
(default 10,000 calls).
"""

import sys

import pytest
import torch

import tessvar
from sim.scene import make_scene

CALLS = 10_000
# A leak of one small tensor per call (a few hundred bytes with its bookkeeping) grows the
# resident set by several MiB over 10,000 calls; allocator noise stays well below this.
ALLOWED_GROWTH = 2 * 2**20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def calls():
    """One call of each function on a small scene, fresh tensors for forward each time."""
    scene = make_scene(frames=4, patches_per_frame=6, radius=2, seed=3)
    start = scene.clone()
    keys = scene.patch_ids * 7 + scene.dst_frames

    def forward():
        scene.poses.copy_(start.poses)
        scene.patches.copy_(start.patches)
        tessvar.forward(*scene.forward_args(1e-4, 1, None, 2))

    return {
        "forward": forward,
        "reproject": lambda: tessvar.reproject(scene.poses, scene.patches, scene.intrinsics,
                                               *scene.edges()),
        "neighbors": lambda: tessvar.neighbors(keys, scene.dst_frames),
    }


def growth(call, count):
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # the problem is small: no thread-pool start-up in the figure
    try:
        for _ in range(count // 10):  # warm-up: allocator pools and caches settle
            call()
        before = resident_bytes()
        for _ in range(count):
            call()
        return resident_bytes() - before
    finally:
        torch.set_num_threads(threads)


@pytest.mark.parametrize("name", ["forward", "reproject", "neighbors"])
def test_resident_memory_stays_flat(name):
    grown = growth(calls()[name], CALLS)
    print(f"{name}: {grown / 2**10:.0f} KiB over {CALLS} calls")
    assert grown < ALLOWED_GROWTH


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    for name, call in calls().items():
        print(f"{name}: resident memory grew by {growth(call, count) / 2**10:.0f} KiB "
              f"over {count} calls")
