"""The robust cost tessvar reaches by reweighting, against Ceres with the same loss, on one window.

The window: the typical synthetic scene (25 frames, frames 0 and 1 fixed) with 1 px target noise,
a fraction of its matches wrong by 50-100 px (sim/outliers.py) and perturbed poses and depths.
tessvar runs rounds of reweighting (examples/robust.py) and one `forward` iteration; Ceres runs
Levenberg-Marquardt with the same loss on every edge's residual block, once with the inverse
depths free and once bounded below by the floor that `forward` applies (d >= 1e-4). Ceres
evaluates every final cost, so both are measured by one yardstick: ½·Σ ρ(|r|²) over the edges
that pass the validity mask. The rounds' own costs are those examples/robust.py computes.

    python bench/ceres/robust_window.py [--outliers 0.02] [--scale 2.5] [--rounds 32]
(builds the Ceres peer first, with bench/ceres/build.sh)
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
from examples.robust import LOSSES, counted_edges, robust_cost, robust_weights  # noqa: E402
from examples.trajectory import camera_to_world  # noqa: E402
from problem_io import write_problem  # noqa: E402
from sim.outliers import mismatch  # noqa: E402
from sim.scene import make_scene, perturb  # noqa: E402

FIXED_FRAMES = 2
CERES_ITERATIONS = 200     # a limit: Levenberg-Marquardt settles on this window before it
DEPTH_FLOOR = 1e-4         # forward raises every updated inverse depth to at least this


def centre_error(poses: torch.Tensor, truth: torch.Tensor) -> float:
    """RMS distance (m) of the camera centres from the true ones (the fixed frames set the gauge)."""
    difference = (camera_to_world(poses.double().numpy())[:, :3]
                  - camera_to_world(truth.double().numpy())[:, :3])
    return float(np.sqrt(np.mean(np.sum(difference ** 2, axis=1))))


def tessvar_rounds(scene, loss: str | None, scale: float, rounds: int):
    """Poses, patches and the robust cost before each round and after the last, after `rounds`
    rounds of reweighting and one forward iteration; without a loss, after `rounds` plain
    iterations (and no costs)."""
    poses, patches = scene.poses.clone(), scene.patches.clone()
    damping = torch.tensor([1e-4])
    edges = scene.edges()
    window = (damping, *edges, FIXED_FRAMES, scene.num_frames)
    if loss is None:
        tessvar.forward(poses, patches, scene.intrinsics, scene.targets, scene.weights, *window,
                        rounds)
        return poses, patches, []

    def residuals():
        coords = tessvar.reproject(poses, patches, scene.intrinsics, *edges)[0, :, :, 1, 1]
        return scene.targets - coords

    def cost(r):
        counted = counted_edges(scene.targets - r, scene.targets, scene.intrinsics)
        return robust_cost(r, loss, scale, scene.weights, counted).item()

    costs = []
    for _ in range(rounds):
        r = residuals()
        costs.append(cost(r))
        tessvar.forward(poses, patches, scene.intrinsics, scene.targets,
                        robust_weights(r, loss, scale, scene.weights), *window, 1)
    costs.append(cost(residuals()))
    return poses, patches, costs


def at_floor(patches: torch.Tensor) -> int:
    """Patches whose inverse depth forward holds at the floor."""
    floor = torch.tensor(DEPTH_FLOOR, dtype=torch.float32)
    return int((patches[:, 2, 1, 1] == floor).sum())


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
          f"seed {a.seed}; Ceres bounded: d >= {DEPTH_FLOOR:g}")
    print(f"| loss | tessvar, {a.rounds} rounds | tessvar, no reweighting | Ceres | "
          f"tessvar / Ceres − 1 | Ceres bounded | tessvar / Ceres bounded − 1 | "
          f"round of the lowest cost (last / lowest − 1) | patches at the floor, tessvar | "
          f"smallest inverse depth, Ceres | centres from truth, tessvar | "
          f"Ceres iterations, free / bounded |")
    print("|---" * 12 + "|")
    with tempfile.TemporaryDirectory() as tmp:
        problem = Path(tmp) / "window.bin"

        def robust_cost_by_ceres(data, poses, patches, loss):
            write_problem(problem, poses, patches, data.intrinsics, data.targets, data.weights,
                          *data.edges(), FIXED_FRAMES, data.num_frames)
            return ceres_peer.cost(problem, loss, a.scale)

        def row(name, data, reweighted, plain, loss):
            poses, patches, costs = reweighted
            ours = robust_cost_by_ceres(data, poses, patches, loss)
            ceres_peer.write(data, problem, FIXED_FRAMES)
            free = ceres_peer.solve(problem, CERES_ITERATIONS, 1, loss, a.scale, settle=True)
            bounded = ceres_peer.solve(problem, CERES_ITERATIONS, 1, loss, a.scale, settle=True,
                                       depth_floor=DEPTH_FLOOR)
            lowest = ""
            if costs:  # both of examples/robust.py's cost, from float32 residuals
                best = min(range(1, len(costs)), key=costs.__getitem__)
                lowest = f"{best} ({costs[-1] / costs[best] - 1:+.1e})"
            no_reweighting = "" if plain is None else f"{robust_cost_by_ceres(data, *plain, loss):.6e}"
            print(f"| {name} | {ours:.6e} | {no_reweighting} | {free['final_cost']:.6e} | "
                  f"{ours / free['final_cost'] - 1:+.1e} | {bounded['final_cost']:.6e} | "
                  f"{ours / bounded['final_cost'] - 1:+.1e} | {lowest} | {at_floor(patches)} | "
                  f"{free['smallest_inverse_depth']:.1e} | "
                  f"{centre_error(poses, clean.gt_poses):.2e} m | "
                  f"{free['iterations']} / {bounded['iterations']} |", flush=True)

        # The reference: the same window without its wrong matches, in plain least squares.
        outlier_free = perturb(clean, fixed=FIXED_FRAMES, seed=a.seed + 1)
        row("none, no wrong matches", outlier_free,
            tessvar_rounds(outlier_free, None, a.scale, a.rounds), None, "none")
        plain = tessvar_rounds(scene, None, a.scale, a.rounds)[:2]
        for loss in ("none",) + LOSSES:
            reweighted = tessvar_rounds(scene, None if loss == "none" else loss, a.scale, a.rounds)
            row(loss, scene, reweighted, plain, loss)


if __name__ == "__main__":
    main()
