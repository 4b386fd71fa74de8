"""Where one CPU iteration goes: the stages of the CPU layer timed one by one (bench/stages.cpp,
built once under build/bench-stages against the installed library), each stage's minimum work in
floating-point operations, and the floor that work sets at the measured rate of the layer's 8-lane
product kernel."""

import functools
from pathlib import Path

import torch

from tests.probe import against_library

ROOT = Path(__file__).resolve().parents[1]
STAGES = ("unique", "structure", "linearize", "accumulate", "eliminate", "factorize", "solve",
          "retract")
PER_CALL = ("unique", "structure")  # once per call; the rest once per iteration


@functools.cache
def module():
    return against_library("tessvar_bench_stages", [ROOT / "bench" / "stages.cpp"],
                           "bench-stages")


def kernel_rate(products=20_000_000):
    """flop/s of the 8-lane product kernel on one thread (best of three)."""
    return max(module().product_kernel_rate(products) for _ in range(3))


def breakdown(scene, frame_begin, threads, repeats, rate):
    """Per stage: median seconds at `threads` threads and the minimum work; the floor is the
    work of one iteration at `rate` flop/s on one thread."""
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        got = module().stage_times(*scene.forward_args(1e-4, frame_begin, None, 1)[:-3],
                                   frame_begin, scene.num_frames, repeats)
    finally:
        torch.set_num_threads(before)
    flops = got["flops"]
    return dict(seconds=dict(got["seconds"]), flops=dict(flops),
                iteration_seconds=sum(got["seconds"][s] for s in STAGES if s not in PER_CALL),
                floor_seconds=sum(flops.values()) / rate,
                stored_blocks=got["stored_blocks"], schur_products=got["schur_products"])
