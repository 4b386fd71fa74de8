"""Whole sequences and co-visible windows on the CPU: how one iteration grows from a banded window
of 2,000 frames to one of 20,000 (time and extra memory, each in a fresh process), and the block
factorisation of a fully co-visible window against torch.linalg.cholesky of the same order.

    python bench/sequence.py banded FRAMES   (one fresh-process measurement, one JSON line)

`growth()` and `covisible_factorisation()` return the rows for the bench's report.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

# A long sequence: 4 patches per frame, each seen by the frames within 2 of its own (16 edges per
# frame, 320,000 at 20,000 frames).
BANDED = dict(patches_per_frame=4, radius=2, include_host=False)
# Every frame sees every patch.
COVISIBLE = dict(patches_per_frame=2, include_host=True)


def status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def banded_iteration(frames):
    """Wall seconds and peak extra resident bytes of one forward iteration (set-up included) on a
    banded window, measured in this process, which should be fresh."""
    import tessvar
    from bench.problems import problem

    scene = problem(frames=frames, **BANDED)
    small = problem(frames=8, **BANDED)
    tessvar.forward(*small.forward_args(frame_begin=2, iterations=1))  # the pool's own set-up
    args = scene.forward_args(frame_begin=2, iterations=1)
    Path("/proc/self/clear_refs").write_text("5")
    before = status_kib("VmRSS")
    start = time.perf_counter()
    tessvar.forward(*args)
    seconds = time.perf_counter() - start
    return dict(frames=frames, edges=scene.num_edges, seconds=seconds,
                peak_extra_bytes=(status_kib("VmHWM") - before) * 1024)


def growth(frames=(2000, 20000), repeats=3, cores=None):
    """Per window length: the median time and the largest peak extra memory of one iteration over
    `repeats` fresh processes (pinned to `cores` with taskset when given), run interleaved, and
    the ratios of the longest window to the shortest."""
    runs = {f: [] for f in frames}
    pin = ["taskset", "-c", cores] if cores else []
    for _ in range(repeats):
        for f in frames:
            done = subprocess.run([*pin, sys.executable, __file__, "banded", str(f)],
                                  capture_output=True, text=True, check=True)
            runs[f].append(json.loads(done.stdout))
    rows = {}
    for f, got in runs.items():
        seconds = sorted(r["seconds"] for r in got)
        rows[f] = dict(frames=f, edges=got[0]["edges"], seconds=seconds[len(seconds) // 2],
                       peak_extra_bytes=max(r["peak_extra_bytes"] for r in got))
    first, last = rows[frames[0]], rows[frames[-1]]
    return dict(rows=list(rows.values()), time_ratio=last["seconds"] / first["seconds"],
                extra_memory_bytes=last["peak_extra_bytes"])


def covisible_factorisation(frames=200, threads=(1, 5), repeats=5):
    """Per thread count: the median seconds of the CPU layer's factorisation of a fully co-visible
    window and of torch.linalg.cholesky of a symmetric positive definite matrix of the same order
    (6 × free frames), timed side by side, and their ratio."""
    import torch

    from bench.problems import FIXED_FRAMES, problem
    from bench.stages import module

    scene = problem(frames=frames, radius=frames, **COVISIBLE)
    order = 6 * (frames - FIXED_FRAMES)
    generator = torch.Generator().manual_seed(0)
    A = torch.randn(order, order, generator=generator)
    spd = A @ A.T / order + torch.eye(order)
    before = torch.get_num_threads()
    rows = []
    try:
        for count in threads:
            torch.set_num_threads(count)
            ours, library = [], []
            for _ in range(repeats):
                got = module().stage_times(
                    *scene.forward_args(1e-4, FIXED_FRAMES, None, 1)[:-3], FIXED_FRAMES,
                    scene.num_frames, 1)
                ours.append(got["seconds"]["factorize"])
                start = time.perf_counter()
                torch.linalg.cholesky(spd)
                library.append(time.perf_counter() - start)
            ours, library = sorted(ours)[repeats // 2], sorted(library)[repeats // 2]
            rows.append(dict(threads=count, order=order, tessvar_seconds=ours,
                             cholesky_seconds=library, ratio=ours / library))
    finally:
        torch.set_num_threads(before)
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "banded":
        os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
        print(json.dumps(banded_iteration(int(sys.argv[2]))))
    else:
        print(json.dumps({"growth": growth(cores=os.environ.get("BENCH_CORES")),
                          "covisible_factorisation": covisible_factorisation()}, indent=1))
