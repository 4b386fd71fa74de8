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
    """Builds the peer when it is missing or older than one of its sources."""
    sources = [p for p in (ROOT / "bench" / "ceres").iterdir() if p.suffix in (".cpp", ".h", ".txt")]
    if not BINARY.exists() or any(p.stat().st_mtime > BINARY.stat().st_mtime for p in sources):
        subprocess.run(["bash", str(ROOT / "bench" / "ceres" / "build.sh")], check=True)


def write(scene, path, frame_begin):
    write_problem(path, scene.poses, scene.patches, scene.intrinsics, scene.targets,
                  scene.weights, *scene.edges(), frame_begin, scene.num_frames)


def solve(path, iterations, threads, loss="none", scale=1.0, settle=False, depth_floor=None):
    """The report of one Solve() of `iterations` iterations (seconds_per_iteration and more).

    `loss` is "none", "huber" or "cauchy", applied to every edge with `scale` in pixels; the
    report's initial_cost and final_cost are then the robust costs ½·Σ ρ(|r|²). With `settle`,
    `iterations` is a limit: Ceres may stop earlier, when no step makes progress. With
    `depth_floor`, every inverse depth is bounded below by it."""
    floor = [] if depth_floor is None else ["--depth-floor", repr(float(depth_floor))]
    done = subprocess.run([str(BINARY), str(path), "--iterations", str(iterations), "--threads",
                           str(threads), "--repeats", "1", "--loss", loss, "--loss-scale",
                           repr(float(scale))] + floor, capture_output=True, text=True,
                          check=True)
    report = json.loads(done.stdout.splitlines()[0])
    if report["iterations"] != iterations and not settle:
        raise RuntimeError(f"ceres_ba ran {report['iterations']} of {iterations} iterations")
    return report


def cost(path, loss="none", scale=1.0):
    """The cost ½·Σ ρ(|r|²) of the problem file's state, as Ceres evaluates it."""
    return solve(path, 1, 1, loss, scale)["initial_cost"]
