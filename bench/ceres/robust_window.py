"""The robust cost tessvar reaches by reweighting, against Ceres with the same loss, on one window.

The window: the typical synthetic scene (25 frames, frames 0 and 1 fixed) with 1 px target noise,
a fraction of its matches wrong by 50-100 px (sim/outliers.py) and perturbed poses and depths.
tessvar runs rounds of reweighting (examples/robust.py) and one `forward` iteration; Ceres runs
Levenberg-Marquardt with the same loss on every edge's residual block. Ceres evaluates every cost,
so both are measured by one yardstick: ½·Σ ρ(|r|²) over the edges that pass the validity mask.

    python bench/ceres/robust_window.py [--outliers 0.02] [--scale 2.5] [--rounds 32]
(build first with bench/ceres/build.sh)
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

import ceres_peer  # noqa: E402
import tessvar  # noqa: E402
from examples.robust import LOSSES, robust_weights  # noqa: E402
from examples.trajectory import camera_to_world  # noqa: E402
from problem_io import write_problem  # noqa: E402
from sim.outliers import mismatch  # noqa: E402
from sim.scene import make_scene, perturb  # noqa: E402

FIXED_FRAMES = 2
CERES_ITERATIONS = 200     # a limit: Levenberg-Marquardt settles on this window before it


def centre_error(poses: torch.Tensor, truth: torch.Tensor) -> float:
    """RMS distance (m) of the camera centres from the true ones (the fixed frames set the gauge)."""
    difference = (camera_to_world(poses.double().numpy())[:, :3]
                  - camera_to_world(truth.double().numpy())[:, :3])
    return float(np.sqrt(np.mean(np.sum(difference ** 2, axis=1))))


def tessvar_rounds(scene, loss: str | None, scale: float, rounds: int):
    """Poses and patches after `rounds` rounds of reweighting and one forward iteration; without
    a loss, after `rounds` plain iterations."""
    poses, patches = scene.poses.clone(), scene.patches.clone()
    damping = torch.tensor([1e-4])
    edges = scene.edges()
    window = (damping, *edges, FIXED_FRAMES, scene.num_frames)
    if loss is None:
        tessvar.forward(poses, patches, scene.intrinsics, scene.targets, scene.weights, *window,
                        rounds)
        return poses, patches
    for _ in range(rounds):
        coords = tessvar.reproject(poses, patches, scene.intrinsics, *edges)
        residuals = scene.targets - coords[0, :, :, 1, 1]
        weights = robust_weights(residuals, loss, scale, scene.weights)
        tessvar.forward(poses, patches, scene.intrinsics, scene.targets, weights, *window, 1)
    return poses, patches


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--outliers", type=float, default=0.02)
    parser.add_argument("--scale", type=float, default=2.5, help="loss scale in pixels")
    parser.add_argument("--rounds", type=int, default=32)
    parser.add_argument("--seed", type=int, default=0)
    a = parser.parse_args()
    ceres_peer.ensure_built()
    torch.set_num_threads(1)

    clean = make_scene(size="typical", noise=1.0, seed=a.seed)
    scene, wrong = mismatch(clean, a.outliers, 50.0, a.seed)
    scene = perturb(scene, fixed=FIXED_FRAMES, seed=a.seed + 1)
    print(f"window: {scene.num_frames} frames ({scene.num_frames - FIXED_FRAMES} free), "
          f"{scene.num_edges} edges, {int(wrong.sum())} wrong matches "
          f"({100 * a.outliers:g} %, 50-100 px), 1 px noise, loss scale {a.scale:g} px, "
          f"seed {a.seed}")
    print(f"| loss | tessvar, {a.rounds} rounds | tessvar, no reweighting | Ceres, "
          f"settled | tessvar / Ceres − 1 | centres from truth, tessvar | Ceres iterations |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        problem = Path(tmp) / "window.bin"

        def robust_cost(data, poses, patches, loss):
            write_problem(problem, poses, patches, data.intrinsics, data.targets, data.weights,
                          *data.edges(), FIXED_FRAMES, data.num_frames)
            return ceres_peer.cost(problem, loss, a.scale)

        # The reference: the same window without its wrong matches, in plain least squares.
        free = perturb(clean, fixed=FIXED_FRAMES, seed=a.seed + 1)
        ceres_peer.write(free, problem, FIXED_FRAMES)
        report = ceres_peer.solve(problem, CERES_ITERATIONS, 1, settle=True)
        reference = tessvar_rounds(free, None, a.scale, a.rounds)
        ours = robust_cost(free, *reference, "none")
        print(f"| none, no wrong matches | {ours:.6e} | | {report['final_cost']:.6e} | "
              f"{ours / report['final_cost'] - 1:+.1e} | "
              f"{centre_error(reference[0], clean.gt_poses):.2e} m | {report['iterations']} |")

        plain = tessvar_rounds(scene, None, a.scale, a.rounds)
        for loss in ("none",) + LOSSES:
            reweighted = tessvar_rounds(scene, None if loss == "none" else loss, a.scale, a.rounds)
            ours = robust_cost(scene, *reweighted, loss)
            ceres_peer.write(scene, problem, FIXED_FRAMES)
            report = ceres_peer.solve(problem, CERES_ITERATIONS, 1, loss, a.scale, settle=True)
            theirs = report["final_cost"]
            print(f"| {loss} | {ours:.6e} | {robust_cost(scene, *plain, loss):.6e} | {theirs:.6e} | "
                  f"{ours / theirs - 1:+.1e} | {centre_error(reweighted[0], clean.gt_poses):.2e} m | "
                  f"{report['iterations']} |",
                  flush=True)


if __name__ == "__main__":
    main()
