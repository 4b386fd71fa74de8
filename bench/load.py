"""Busy processes started and stopped by the bench: each spins on one core of the bench's own
cores, so that a measurement sees the machine as a tracker's front end leaves it."""

import os
import subprocess
import sys

SPIN = "while True: pass"


def bench_cores():
    return sorted(os.sched_getaffinity(0))


def loaded_cores(load):
    """The cores a load keeps busy: "quiet" none, "partial" 3 of every 5, "full" all."""
    cores = bench_cores()
    if load == "quiet":
        return []
    if load == "partial":
        return [c for k, c in enumerate(cores) if k % 5 < 3]
    if load == "full":
        return cores
    raise ValueError(f"unknown load {load!r}")


class Busy:
    """with Busy(cores): one spinning process pinned to each core, stopped on leaving."""

    def __init__(self, cores):
        self.cores = list(cores)
        self.processes = []

    def __enter__(self):
        for core in self.cores:
            self.processes.append(subprocess.Popen(
                [sys.executable, "-c", SPIN], stdin=subprocess.DEVNULL,
                preexec_fn=lambda c=core: os.sched_setaffinity(0, {c})))
        return self

    def __exit__(self, *_):
        for process in self.processes:
            process.kill()
        for process in self.processes:
            process.wait()
        self.processes = []
