"""The calls release the interpreter lock while they work, as PyTorch's own operators do.

With a switch interval far longer than the test, a thread that holds the lock keeps it until it
releases it of its own accord. The main thread, waiting for the lock, can then only run while the
worker is still calling if a call released it. The worker calls until the main thread has run, so
that a busy machine, slow to wake the main thread, cannot end the calls first; the limit on its
calls only keeps a build that never releases the lock from hanging the test, it measures nothing.
"""

import sys
import threading
import time

import pytest
import torch

import tessvar
from sim.scene import make_scene

ops = torch.ops.tessvar
SCENE = make_scene(frames=12, patches_per_frame=48, radius=4, noise=0.5, seed=0)
INPUTS = (SCENE.poses, SCENE.patches, SCENE.intrinsics, *SCENE.edges())
CALLS = {
    "forward": lambda: tessvar.forward(*SCENE.clone().forward_args(1e-4, 1, None, 20)),
    "reproject": lambda: tessvar.reproject(*INPUTS),
    "neighbors": lambda: tessvar.neighbors(SCENE.patch_ids, SCENE.dst_frames),
    "ops.forward": lambda: ops.forward(*SCENE.clone().forward_args(1e-4, 1, None, 20)),
    "ops.reproject": lambda: ops.reproject(*INPUTS),
}
LIMIT = 30.0  # seconds of calls, well within the switch interval


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_other_threads_run_during_a_call(call):
    call()  # first calls load what they need outside the measured window
    started, main_ran, state = threading.Event(), threading.Event(), {"done": False}

    def worker():
        started.set()
        limit = time.monotonic() + LIMIT
        while not main_ran.is_set() and time.monotonic() < limit:
            call()
        state["done"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()
        ran_during_call = not state["done"]
        main_ran.set()
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during_call
