"""tessvar where users run it: the typical request (one forward call of 2 iterations, its set-up
included) and one iteration, against Ceres, at 1 and all threads, on quiet cores and on cores
kept busy by other processes (bench/load.py); and the demo's window loop under the same loads."""

import os
import time
from pathlib import Path

import torch

import tessvar
from bench import ceres_peer
from bench.load import Busy, loaded_cores
from bench.problems import FIXED_FRAMES, problem
from bench.timing import interleaved, median, paired_ratio, timed
from examples.demo import parse_args, window_loop
from examples.sequence import make_sequence
from examples import sliding_window
from examples.sliding_window import SlidingWindow
from sim.scene import SIZES

LOADS = ("quiet", "partial", "full")
REQUEST_ITERATIONS = 2
SETTLE_SECONDS = 0.5  # for the busy processes to start spinning before the first sample


def on_one_thread(make):
    """make() on one thread, then the caller's thread count again. The tensor library's OpenMP
    threads keep spinning for a while after each of its parallel regions; copies made untimed
    just before a sample must not take cores from the call being timed."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return make()
    finally:
        torch.set_num_threads(threads)


def forward_measure(forward, scene, iterations):
    return timed(lambda: on_one_thread(lambda: scene.clone().forward_args(
        frame_begin=FIXED_FRAMES, iterations=iterations)), lambda args: forward(*args))


def ceres_measure(problem_file, iterations, threads):
    return lambda: ceres_peer.solve(problem_file, iterations, threads)["seconds_total"]


def request_cases(scene, problem_file, threads, iterations):
    """{name: (threads, measure, scale)}: the 2-iteration call and the per-iteration time
    (a call of `iterations` iterations over the iterations) of tessvar and Ceres."""
    cases = {}
    for t in threads:
        for what, count in (("call", REQUEST_ITERATIONS), ("iteration", iterations)):
            scale = 1 if what == "call" else count
            cases[f"tessvar {what} {t}t"] = (t, forward_measure(tessvar.forward, scene, count),
                                             scale)
            cases[f"ceres {what} {t}t"] = (t, ceres_measure(problem_file, count, t), scale)
    return cases


def under_loads(repeats, iterations, tmp, threads, every):
    """Per load and size: the samples, medians and paired ratios of request_cases; `every` is the
    all-threads count."""
    out = {}
    files = {}
    for size in SIZES:
        files[size] = Path(tmp) / f"request-{size}.bin"
        ceres_peer.write(problem(size), files[size], FIXED_FRAMES)
    for load in LOADS:
        cores = loaded_cores(load)
        with Busy(cores):
            time.sleep(SETTLE_SECONDS)
            entry = out[load] = dict(busy_cores=cores, load_average=os.getloadavg(), sizes={})
            for size in SIZES:
                scene = problem(size)
                samples = interleaved(request_cases(scene, files[size], threads, iterations),
                                      repeats)
                ratios = {}
                for what in ("call", "iteration"):
                    for t in threads:
                        ratios[f"{what} {t}t / ceres"] = paired_ratio(
                            samples, f"tessvar {what} {t}t", f"ceres {what} {t}t")
                    ratios[f"{what} all / 1t"] = paired_ratio(
                        samples, f"tessvar {what} {every}t", f"tessvar {what} 1t")
                    ratios[f"ceres {what} all / 1t"] = paired_ratio(
                        samples, f"ceres {what} {every}t", f"ceres {what} 1t")
                entry["sizes"][size] = dict(
                    edges=scene.num_edges, samples=samples,
                    medians={k: median(v) for k, v in samples.items()}, ratios=ratios)
                print(f"{load} {size}: " + ", ".join(
                    f"{k} {v:.3f}" for k, v in entry["sizes"][size]["ratios"].items()),
                    flush=True)
    return out


class TimedTessvar:
    """Stands in for the tessvar module in the demo's back end: the same functions, with the
    seconds spent in them added up."""

    def __init__(self):
        self.seconds = 0.0

    def __getattr__(self, name):
        function = getattr(tessvar, name)

        def call(*args):
            start = time.perf_counter()
            try:
                return function(*args)
            finally:
                self.seconds += time.perf_counter() - start
        return call


def demo_loop_measure(sequence, args, in_tessvar):
    """Seconds of the demo's window loop, the back end made untimed; appends the seconds spent
    in tessvar's functions to in_tessvar."""
    def prepare():
        return on_one_thread(lambda: SlidingWindow(sequence.scene, args.window, args.iterations,
                                                   wrong=sequence.wrong))

    def run(back_end):
        timing = TimedTessvar()
        sliding_window.tessvar = timing
        try:
            for _ in window_loop(sequence, back_end, args.frames):
                pass
        finally:
            sliding_window.tessvar = tessvar
        in_tessvar.append(timing.seconds)
    return timed(prepare, run)


def demo_loop(repeats, threads, every):
    """The demo's window loop with its default settings (scripts/demo.sh) at each thread count,
    under each load."""
    args = parse_args(["--device", "cpu"])
    sequence = make_sequence(args.frames, args.noise, args.seed, "cpu", args.outliers,
                             args.outlier_size)
    out = dict(frames=args.frames, window=args.window, iterations=args.iterations,
               edges=sequence.scene.num_edges, loads={})
    for load in LOADS:
        cores = loaded_cores(load)
        with Busy(cores):
            time.sleep(SETTLE_SECONDS)
            in_tessvar = {f"{t}t": [] for t in threads}
            cases = {f"{t}t": (t, demo_loop_measure(sequence, args, in_tessvar[f"{t}t"]), 1)
                     for t in threads}
            samples = interleaved(cases, repeats)
            for name in in_tessvar:  # the warm-up round is not a sample
                in_tessvar[name] = in_tessvar[name][-repeats:]
            out["loads"][load] = dict(
                busy_cores=cores, load_average=os.getloadavg(), samples=samples,
                in_tessvar=in_tessvar, medians={k: median(v) for k, v in samples.items()},
                tessvar_medians={k: median(v) for k, v in in_tessvar.items()},
                ratio=paired_ratio(samples, f"{every}t", "1t"),
                tessvar_ratio=paired_ratio(in_tessvar, f"{every}t", "1t"))
            print(f"demo loop, {load}: " + ", ".join(
                f"{k} {v:.2f} s" for k, v in out["loads"][load]["medians"].items())
                + ", in tessvar: " + ", ".join(f"{k} {v:.2f} s" for k, v in
                                               out["loads"][load]["tessvar_medians"].items()),
                flush=True)
    return out
