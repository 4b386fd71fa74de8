"""Interleaved, repeated timing: every round runs every case once, in a rotated order, so drift in
the machine's speed falls on all cases alike; ratios are taken round by round (paired)."""

import math
import statistics
import time

import torch


def timed(prepare, run):
    """A measurement: prepare() makes run's input untimed, then the wall seconds of run(input)."""
    def measure():
        x = prepare()
        start = time.perf_counter()
        run(x)
        return time.perf_counter() - start
    return measure


def interleaved(cases, repeats, warmup=1):
    """cases: {name: (threads, measure, scale)}; measure() returns seconds (timed() or a peer's own
    report) and the sample is seconds / scale. Returns {name: [samples]}."""
    samples = {name: [] for name in cases}
    names = list(cases)
    for round_ in range(warmup + repeats):
        shift = round_ % len(names)
        for name in names[shift:] + names[:shift]:
            threads, measure, scale = cases[name]
            torch.set_num_threads(threads)
            taken = measure() / scale
            if round_ >= warmup:
                samples[name].append(taken)
    return samples


def median(values):
    return statistics.median(values)


def paired_ratio(samples, a, b):
    """Median over rounds of a's sample over b's sample of the same round."""
    return statistics.median(x / y for x, y in zip(samples[a], samples[b]))


def fitted_exponent(sizes, times):
    """Least-squares slope of log(time) against log(size)."""
    xs, ys = [math.log(s) for s in sizes], [math.log(t) for t in times]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
