"""Self-check and timing of the Ceres peer on the typical synthetic scene.

Checks, on a perturbed noise-free scene with two fixed frames and random
weights:
  * the analytic Jacobians match central differences through the manifold;
  * Ceres' initial cost equals 0.5 * sum(w * r^2) computed here in float64
    with rotation matrices, and 0.5 * sum(rho(s)) of each edge's s = w * r^2
    with a Huber and with a Cauchy loss;
  * ten iterations drive the cost down to float32 rounding of the targets.
Then prints the median seconds per iteration with 1 thread and with nproc.

    python bench/ceres/smoke.py [--iterations 10] [--repeats 5]
(build first with bench/ceres/build.sh)
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from problem_io import write_problem  # noqa: E402
from sim.scene import make_scene, perturb, quat_to_matrix  # noqa: E402

BINARY = ROOT / "build" / "ceres" / "ceres_ba"
FIXED_FRAMES = 2
CONVERGENCE_ITERATIONS = 10


LOSS_SCALE = 2.0   # px: the perturbed scene has many edges on either side of it
ROBUST = {  # rho of an edge's squared weighted residual s, with a the scale
    "none": lambda s, a: s,
    "huber": lambda s, a: np.where(s <= a * a, s, 2 * a * np.sqrt(s) - a * a),
    "cauchy": lambda s, a: a * a * np.log1p(s / (a * a)),
}


def reference_cost(scene, loss: str = "none") -> float:
    """0.5 * sum(rho(w * r^2)) over the edges that pass the validity mask."""
    poses = scene.poses.double().numpy()
    centre = scene.patches[:, :, 1, 1].double().numpy()
    fx, fy, cx, cy = scene.intrinsics[0].double().numpy()
    src, dst, ids = (t.numpy() for t in scene.edges())
    px, py, d = centre[ids, 0], centre[ids, 1], centre[ids, 2]
    rays = np.stack([(px - cx) / fx, (py - cy) / fy, np.ones_like(px)], 1)
    R_i, R_j = quat_to_matrix(poses[src, 3:]), quat_to_matrix(poses[dst, 3:])
    world = np.einsum("nji,nj->ni", R_i, rays / d[:, None] - poses[src, :3])
    camera = np.einsum("nij,nj->ni", R_j, world) + poses[dst, :3]
    u = fx * camera[:, 0] / camera[:, 2] + cx
    v = fy * camera[:, 1] / camera[:, 2] + cy
    r = scene.targets.double().numpy() - np.stack([u, v], 1)
    depth = camera[:, 2] * d  # the transfer keeps the point scaled by d
    valid = ((np.hypot(r[:, 0], r[:, 1]) < 128) & (depth > 0.2) & (u > -64) & (v > -64)
             & (u < 2 * cx + 64) & (v < 2 * cy + 64))
    w = scene.weights.double().numpy()
    return 0.5 * float(ROBUST[loss]((w * r * r).sum(axis=1)[valid], LOSS_SCALE).sum())


def run_binary(problem: Path, *args: str) -> list[dict]:
    done = subprocess.run([str(BINARY), str(problem), *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"ceres_ba {' '.join(args)} failed ({done.returncode}):\n"
                 f"{done.stdout}{done.stderr}")
    return [json.loads(line) for line in done.stdout.splitlines()]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=5)
    a = parser.parse_args()
    if not BINARY.exists():
        sys.exit(f"{BINARY} is missing: run bench/ceres/build.sh")

    scene = perturb(make_scene(size="typical", seed=0, weights="random"), fixed=FIXED_FRAMES, seed=1)
    with tempfile.TemporaryDirectory() as tmp:
        problem = Path(tmp) / "typical.bin"
        write_problem(problem, scene.poses, scene.patches, scene.intrinsics, scene.targets,
                      scene.weights, *scene.edges(), FIXED_FRAMES, scene.num_frames)

        check = run_binary(problem, "--check-jacobians")[0]
        print(f"jacobians: max relative error {check['max_relative_error']:.2e}")
        solve = run_binary(problem, "--iterations", str(CONVERGENCE_ITERATIONS),
                           "--repeats", "1")[0]
        robust = {loss: run_binary(problem, "--iterations", "1", "--repeats", "1", "--loss", loss,
                                   "--loss-scale", str(LOSS_SCALE))[0]["initial_cost"]
                  for loss in ("huber", "cauchy")}

        threads = os.cpu_count() or 1
        runs = {n: run_binary(problem, "--iterations", str(a.iterations), "--threads", str(n),
                              "--repeats", str(a.repeats))
                for n in sorted({1, threads})}

    expected = reference_cost(scene)
    print(f"scene: {scene.num_frames} frames ({solve['free_frames']} free), "
          f"{solve['patches']} patches, {solve['edges']} edges")
    print(f"cost: reference {expected:.6e}, ceres initial {solve['initial_cost']:.6e}, "
          f"final {solve['final_cost']:.3e} after {solve['iterations']} iterations")
    for n, lines in runs.items():
        per_iteration = statistics.median(line["seconds_per_iteration"] for line in lines)
        minimizer = statistics.median(line["minimizer_seconds_per_iteration"] for line in lines)
        print(f"threads {n:3d}: {per_iteration * 1e3:8.3f} ms/iteration of Solve(), "
              f"{minimizer * 1e3:8.3f} ms/iteration of the minimiser "
              f"(median of {len(lines)})")

    # The stored quaternions are unit only to float32 rounding, where the
    # matrix and the cross-product forms of the rotation differ by ~1e-7.
    assert abs(solve["initial_cost"] - expected) <= 1e-6 * expected, "initial cost differs"
    for loss, cost in robust.items():
        expected = reference_cost(scene, loss)
        print(f"cost with {loss} loss at {LOSS_SCALE} px: reference {expected:.6e}, "
              f"ceres {cost:.6e}")
        assert abs(cost - expected) <= 1e-6 * expected, f"{loss} cost differs"
    assert solve["final_cost"] < 1e-8 * solve["initial_cost"], "solve did not converge"
    assert all(line["iterations"] == a.iterations for lines in runs.values() for line in lines)
    print("smoke: ok")


if __name__ == "__main__":
    main()
