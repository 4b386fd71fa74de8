"""Two builds of tessvar side by side in one run: ms per iteration of forward on the benchmark
problems, both builds in turn within every round, and the median of the per-round ratios.

    .venv/bin/python bench/compare_builds.py BEFORE_DIR AFTER_DIR [--repeats R] [--threads 1,7]

Each DIR is a source tree with its built module in its root (an in-place build). Each build runs in
a worker process of its own, on the same scenes (this tree's sim.scene) and the same threads.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
ROOT = Path(__file__).resolve().parents[1]


def worker(tree):
    """Answers "size threads iterations" lines with the seconds per iteration of one call."""
    sys.path.insert(0, str(ROOT))
    sys.path.insert(0, str(Path(tree).resolve()))
    import torch
    import tessvar
    from bench.problems import FIXED_FRAMES, problem

    assert Path(tessvar.__file__).resolve().parent == Path(tree).resolve(), tessvar.__file__
    scenes = {}
    for line in sys.stdin:
        size, threads, iterations = line.split()
        if size not in scenes:
            scenes[size] = problem(size)
        torch.set_num_threads(int(threads))
        args = scenes[size].clone().forward_args(frame_begin=FIXED_FRAMES,
                                                 iterations=int(iterations))
        start = time.perf_counter()
        tessvar.forward(*args)
        print((time.perf_counter() - start) / int(iterations), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before", type=Path)
    parser.add_argument("after", type=Path)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--iterations", type=int, default=4)
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--sizes", default="small,typical,large")
    parser.add_argument("--json", type=Path)
    a = parser.parse_args()
    builds = {name: subprocess.Popen([sys.executable, __file__, "--worker", str(tree)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for name, tree in (("before", a.before), ("after", a.after))}

    def measure(name, case):
        process = builds[name]
        process.stdin.write(" ".join(map(str, case)) + "\n")
        process.stdin.flush()
        return float(process.stdout.readline())

    cases = [(size, int(t), a.iterations) for size in a.sizes.split(",")
             for t in a.threads.split(",")]
    load_before = os.getloadavg()
    samples = {(case, name): [] for case in cases for name in builds}
    for round_ in range(1 + a.repeats):  # round 0 warms both builds up and is dropped
        for k, case in enumerate(cases[round_ % len(cases):] + cases[:round_ % len(cases)]):
            order = ("before", "after") if (round_ + k) % 2 == 0 else ("after", "before")
            for name in order:
                taken = measure(name, case)
                if round_:
                    samples[case, name].append(taken)
    for process in builds.values():
        process.stdin.close()
        process.wait()

    lines = [f"{os.cpu_count()} cores; load average {load_before[0]:.1f} before, "
             f"{os.getloadavg()[0]:.1f} after; {a.iterations} iterations per call, {a.repeats} "
             "rounds; medians and the median of the per-round ratios.", "",
             "| size | threads | before, ms | after, ms | after / before |",
             "|---|---:|---:|---:|---:|"]
    rows = []
    for case in cases:
        before, after = samples[case, "before"], samples[case, "after"]
        ratio = statistics.median(x / y for x, y in zip(after, before))
        rows.append(dict(size=case[0], threads=case[1], before=before, after=after, ratio=ratio))
        lines.append(f"| {case[0]} | {case[1]} | {statistics.median(before) * 1e3:.2f} | "
                     f"{statistics.median(after) * 1e3:.2f} | {ratio:.3f} |")
    print("\n".join(lines))
    if a.json:
        a.json.write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        worker(sys.argv[2])
    else:
        main()
