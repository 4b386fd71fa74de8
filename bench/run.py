"""tessvar against its peers on the CPU, side by side in one run: on quiet cores and on cores
kept busy by other processes, the typical request and one iteration against Ceres, and the
demo's window loop; on quiet cores the peers, throughput, scaling, stages, memory, the
co-visible factorisation and the growth of a whole sequence.

    taskset -c CORES .venv/bin/python bench/run.py [--repeats R] [--iterations I] [--out DIR]

Writes DIR/results.md, DIR/results.json and DIR/results.png (default bench/results).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

# numpy's own BLAS threads only build the scenes; left spinning they would steal the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import torch  # noqa: E402

import tessvar  # noqa: E402
from bench import ceres_peer, report, requests, sequence, stages, torch_peer  # noqa: E402
from bench.load import bench_cores  # noqa: E402
from bench.problems import FIXED_FRAMES, problem  # noqa: E402
from bench.requests import forward_measure  # noqa: E402
from bench.timing import fitted_exponent, interleaved, median, paired_ratio, timed  # noqa: E402
from sim.scene import SIZES  # noqa: E402

ALL = torch.get_num_threads()
THREADS = sorted({1, ALL})
FORWARDS = {"tessvar": tessvar.forward, "torch": torch_peer.forward}


def dense_system(scene):
    """The scene's dense buffers and its regularised reduced system S, formed as the tensor
    library's dense solve forms them: (G·Q, G, u, v, S)."""
    active, slot = torch.unique(scene.patch_ids, sorted=True, return_inverse=True)
    N, M = scene.num_frames - FIXED_FRAMES, active.numel()
    terms = torch_peer.linearize(scene.poses, scene.patches, scene.intrinsics, scene.targets,
                                 scene.weights, *scene.edges())
    indices = torch_peer.scatter_indices(scene.src_frames, scene.dst_frames, slot, FIXED_FRAMES,
                                         N, M)
    H, G, D, v, u = torch_peer.normal_equations(*terms, slot, indices, N, M)
    scaled = G / (D + 1e-4)
    S = H - scaled @ G.T
    S += torch.eye(6 * N) * (1e-4 * S + 1.0)
    return scaled, G, u.view(-1, 1), v.view(-1, 1), S


def floor_measure(scene):
    """The tensor library's dense linear algebra of one step at the scene's size, on its real
    buffers: the two products of the elimination, the Cholesky factorisation and the solve."""
    scaled, G, u, v, S = dense_system(scene)

    def run(_):
        torch.matmul(scaled, G.transpose(0, 1))
        rhs = v - torch.matmul(scaled, u)
        torch.cholesky_solve(rhs, torch.linalg.cholesky(S))
    return timed(lambda: None, run)


def library_solve_measure(scene):
    """Seconds of linalg_cholesky and cholesky_solve of the scene's regularised reduced system."""
    scaled, _, u, v, S = dense_system(scene)
    rhs = v - scaled @ u
    return timed(lambda: None, lambda _: torch.cholesky_solve(rhs, torch.linalg.cholesky(S)))


def check_same_iteration(scene, iterations):
    """The PyTorch peer must compute what tessvar computes, or the comparison means nothing."""
    ours, theirs = scene.clone(), scene.clone()
    tessvar.forward(*ours.forward_args(frame_begin=FIXED_FRAMES, iterations=iterations))
    torch_peer.forward(*theirs.forward_args(frame_begin=FIXED_FRAMES, iterations=iterations))
    moved = (ours.poses - scene.poses).abs().max()
    difference = (ours.poses - theirs.poses).abs().max()
    if not difference <= 1e-3 * moved:
        raise SystemExit(f"the PyTorch peer differs from tessvar by {difference:.3g} "
                         f"(the poses moved by {moved:.3g})")


def iteration_cases(scene, iterations, problem_file):
    cases = {}
    for threads in THREADS:
        for name, forward in FORWARDS.items():
            cases[f"{name} {threads}t"] = (threads, forward_measure(forward, scene, iterations),
                                           iterations)
        cases[f"ceres {threads}t"] = (
            threads, lambda t=threads: ceres_peer.solve(problem_file, iterations, t)[
                "seconds_total"], iterations)
        cases[f"floor {threads}t"] = (threads, floor_measure(scene), 1)
    return cases


def peers(repeats, iterations, tmp):
    out = {}
    for size in SIZES:
        scene = problem(size)
        check_same_iteration(scene, iterations)
        path = Path(tmp) / f"{size}.bin"
        ceres_peer.write(scene, path, FIXED_FRAMES)
        samples = interleaved(iteration_cases(scene, iterations, path), repeats)
        out[size] = dict(edges=scene.num_edges, patches=int(scene.patch_ids.unique().numel()),
                         frames=scene.num_frames, samples=samples,
                         medians={k: median(v) for k, v in samples.items()},
                         ratios={f"{threads}t": {peer: paired_ratio(samples, f"tessvar {threads}t",
                                                                    f"{peer} {threads}t")
                                                 for peer in ("torch", "ceres", "floor")}
                                 for threads in THREADS})
        print(f"{size}: " + ", ".join(f"{k} {v * 1e3:.2f} ms" for k, v in
                                      out[size]["medians"].items()), flush=True)
    return out


def throughput(repeats):
    """reproject samples/s and neighbors edges/s on the typical problem, against PyTorch."""
    scene = problem("typical")
    args = (scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    samples = scene.num_edges * scene.patches.shape[2] * scene.patches.shape[3]
    keys = (scene.patch_ids, scene.dst_frames)
    cases = {}
    for threads in THREADS:
        for name, module in (("tessvar", tessvar), ("torch", torch_peer)):
            cases[f"reproject {name} {threads}t"] = (
                threads, timed(lambda: args, lambda a, m=module: m.reproject(*a)), samples)
            cases[f"neighbors {name} {threads}t"] = (
                threads, timed(lambda: keys, lambda k, m=module: m.neighbors(*k)),
                scene.num_edges)
    got = interleaved(cases, repeats)
    rates = {k: 1.0 / median(v) for k, v in got.items()}
    ratios = {f"{op} {threads}t": paired_ratio(got, f"{op} torch {threads}t",
                                                f"{op} tessvar {threads}t")
              for op in ("reproject", "neighbors") for threads in THREADS}
    return dict(rates=rates, speedups=ratios)


def scaling(repeats, iterations):
    """tessvar per iteration as edges grow (radius, at fixed frames and patches) and as frames
    grow (at fixed patches per frame and radius)."""
    series = {"edges": [dict(frames=25, patches_per_frame=96, radius=r) for r in (1, 2, 3, 4, 6, 9)],
              "frames": [dict(frames=f, patches_per_frame=96, radius=6) for f in (12, 25, 50, 100)]}
    out = {}
    for axis, shapes in series.items():
        scenes = [problem(**shape) for shape in shapes]
        cases = {f"{k} {threads}t": (threads, forward_measure(tessvar.forward, s, iterations),
                                     iterations)
                 for k, s in enumerate(scenes) for threads in THREADS}
        got = interleaved(cases, repeats)
        size = [s.num_edges if axis == "edges" else s.num_frames for s in scenes]
        out[axis] = {}
        for threads in THREADS:
            times = [median(got[f"{k} {threads}t"]) for k in range(len(scenes))]
            out[axis][f"{threads}t"] = dict(size=size, seconds=times,
                                            exponent=fitted_exponent(size, times))
    return out


def peak_memory(iterations):
    """Per size and implementation: peak extra memory and wall time of one call, in a fresh
    process; the wide window (1,000 frames, about 2,000 edges) for tessvar only."""
    out = {}
    runs = [(size, impl) for size in SIZES for impl in FORWARDS] + [("wide-window", "tessvar")]
    for size, implementation in runs:
        done = subprocess.run([sys.executable, str(ROOT / "bench" / "peak_memory.py"), size,
                               implementation, str(iterations)], capture_output=True, text=True,
                              check=True)
        out.setdefault(size, {})[implementation] = json.loads(done.stdout)
    return out


def breakdown(repeats):
    """Per size and thread count: the CPU layer's stages of one iteration, their minimum work,
    the floor that work sets on that many threads at the measured rate of the layer's 8-lane
    arithmetic, the serial share of a call of 2 iterations, and the deterministic solve
    (factorisation and triangular solves) against the tensor library's on the same matrix."""
    rate = stages.kernel_rate()
    out = dict(kernel_flops_per_second=rate, sizes={})
    for size in SIZES:
        scene = problem(size)
        library = library_solve_measure(scene)
        entry = out["sizes"][size] = {}
        for threads in THREADS:
            got = stages.breakdown(scene, FIXED_FRAMES, threads, repeats, rate)
            torch.set_num_threads(threads)
            got["library_solve_seconds"] = median([library() for _ in range(repeats)])
            entry[f"{threads}t"] = got
    return out


def cpu_model():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--iterations", type=int, default=4)
    parser.add_argument("--out", type=Path, default=ROOT / "bench" / "results")
    a = parser.parse_args()
    ceres_peer.ensure_built()
    machine = dict(cores=os.cpu_count(), cpu=cpu_model(), bench_cores=bench_cores(),
                   threads=ALL, torch=torch.__version__, load_before=os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        results = dict(iterations=a.iterations, repeats=a.repeats,
                       requests=requests.under_loads(a.repeats, a.iterations, tmp, THREADS, ALL),
                       peers=peers(a.repeats, a.iterations, tmp))
    results["demo_loop"] = requests.demo_loop(max(3, a.repeats // 2), THREADS, ALL)
    results["throughput"] = throughput(a.repeats)
    results["scaling"] = scaling(a.repeats, a.iterations)
    results["stages"] = breakdown(max(a.repeats, 5))
    results["peak_memory"] = peak_memory(2)
    results["sequence"] = dict(
        load_average=os.getloadavg(),
        covisible_factorisation=sequence.covisible_factorisation(threads=THREADS,
                                                                 repeats=max(a.repeats, 5)),
        growth=sequence.growth(cores=",".join(map(str, machine["bench_cores"]))))
    machine["load_after"] = os.getloadavg()
    results["machine"] = machine
    a.out.mkdir(parents=True, exist_ok=True)
    (a.out / "results.json").write_text(json.dumps(results, indent=1))
    (a.out / "results.md").write_text(report.markdown(results))
    report.plot(results, a.out / "results.png")
    print(report.markdown(results))


if __name__ == "__main__":
    main()
