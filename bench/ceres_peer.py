"""The Ceres peer (bench/ceres) as a measurement: one Solve() per call, timed by the program."""

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "ceres"))

from problem_io import write_problem  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
BINARY = ROOT / "build" / "ceres" / "ceres_ba"


def ensure_built():
    if not BINARY.exists():
        subprocess.run(["bash", str(ROOT / "bench" / "ceres" / "build.sh")], check=True)


def write(scene, path, frame_begin):
    write_problem(path, scene.poses, scene.patches, scene.intrinsics, scene.targets,
                  scene.weights, *scene.edges(), frame_begin, scene.num_frames)


def solve(path, iterations, threads):
    """The report of one Solve() of `iterations` iterations (seconds_per_iteration and more)."""
    done = subprocess.run([str(BINARY), str(path), "--iterations", str(iterations), "--threads",
                           str(threads), "--repeats", "1"], capture_output=True, text=True,
                          check=True)
    report = json.loads(done.stdout.splitlines()[0])
    if report["iterations"] != iterations:
        raise RuntimeError(f"ceres_ba ran {report['iterations']} of {iterations} iterations")
    return report
