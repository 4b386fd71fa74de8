"""Where one CPU iteration goes: the stages of the CPU layer timed one by one (bench/stages.cpp,
built once under build/bench-stages against the installed library), each stage's minimum work in
floating-point operations, and the floor that work sets at the measured rate of the layer's 8-lane
arithmetic on every thread."""

import functools
from pathlib import Path

import torch

from tests.probe import against_library

ROOT = Path(__file__).resolve().parents[1]
STAGES = ("unique", "structure", "system", "linearize", "accumulate", "eliminate", "factorize",
          "solve", "retract")
PER_CALL = ("unique", "structure", "system")  # once per call; the rest once per iteration
CALL_ITERATIONS = 2  # the typical request's iterations


@functools.cache
def module():
    return against_library("tessvar_bench_stages", [ROOT / "bench" / "stages.cpp"],
                           "bench-stages")


def kernel_rate(rounds=20_000_000):
    """flop/s of the layer's 8-lane multiplies and adds on one thread, at the core's throughput
    (best of three)."""
    return max(module().kernel_rate(rounds) for _ in range(3))


def breakdown(scene, frame_begin, threads, repeats, rate):
    """Per stage: median seconds at `threads` threads, of them the seconds in parts of more than
    one chunk (that threads share), and the minimum work; the floor is the work of one iteration
    at `rate` flop/s on each of the `threads` threads."""
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        got = module().stage_times(*scene.forward_args(1e-4, frame_begin, None, 1)[:-3],
                                   frame_begin, scene.num_frames, repeats)
    finally:
        torch.set_num_threads(before)
    flops = got["flops"]

    def call(seconds):  # a call of CALL_ITERATIONS iterations
        return sum(seconds[s] * (1 if s in PER_CALL else CALL_ITERATIONS) for s in STAGES)
    return dict(seconds=dict(got["seconds"]), shared_seconds=dict(got["shared_seconds"]),
                flops=dict(flops), call_seconds=call(got["seconds"]),
                call_shared_seconds=call(got["shared_seconds"]),
                iteration_seconds=sum(got["seconds"][s] for s in STAGES if s not in PER_CALL),
                floor_seconds=sum(flops.values()) / (threads * rate),
                stored_blocks=got["stored_blocks"], schur_products=got["schur_products"])
