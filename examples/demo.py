"""tessvar demo: a sliding-window visual-odometry back end on a seeded synthetic sequence.

Frames arrive one by one with a pose predicted by a drifting odometry; for each new frame
`tessvar.forward` refines the newest frames and the patch inverse depths, with the older frames
fixed. Writes the trajectories in the TUM format (camera to world) and a plot to the output
folder, and prints the reprojection error per step and the trajectory error before and after.
With --outliers a fraction of the matches is wrong; with --loss each iteration is reweighted by
a robust loss first.

    python -m examples.demo --frames 60 --noise 1.0 --seed 0 --out build/demo
    python -m examples.demo --outliers 0.1 --loss cauchy
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

if __package__ in (None, ""):  # run as a script: the demo's modules live in the repository
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

# The application's choice, which a tracker makes too: the OpenMP threads of the tensor library's
# own operations sleep while they wait instead of spinning, so the loop keeps its speed beside a
# front end that keeps other cores busy. OpenMP reads it once, when torch is loaded; a value in
# the environment wins.
if __name__ == "__main__":
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import torch  # noqa: E402

from examples.plot import FORMATS, plot  # noqa: E402
from examples.robust import LOSSES  # noqa: E402
from examples.sequence import ANCHORED, make_sequence  # noqa: E402
from examples.sliding_window import SlidingWindow  # noqa: E402
from examples.trajectory import (absolute_trajectory_error, from_matrices,  # noqa: E402
                                 to_matrices, write_tum)


# The options that define a run, as the plot shows them; the size of the wrong matches only with
# some, the loss's scale only with a loss.
SETTINGS = ("frames", "noise", "seed", "window", "iterations", "outliers", "outlier_size", "loss",
            "loss_scale", "device")


def run_settings(args: argparse.Namespace) -> dict:
    unused = {"outlier_size": not args.outliers, "loss_scale": args.loss == "none"}
    return {name: getattr(args, name) for name in SETTINGS if not unused.get(name)}


def parse_args(argv=None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60, help="sequence length (default 60)")
    parser.add_argument("--noise", type=float, default=1.0,
                        help="standard deviation of the target noise in pixels (default 1.0)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the sequence (default 0)")
    parser.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu",
                        help="cpu or cuda (default: cuda when available)")
    parser.add_argument("--out", type=Path, default=Path("build/demo"),
                        help="output folder (default build/demo)")
    parser.add_argument("--plot", type=Path, help="path of the plot (default OUT/demo.png)")
    parser.add_argument("--window", type=int, default=8,
                        help="frames optimised per step (default 8)")
    parser.add_argument("--iterations", type=int, default=4,
                        help="Gauss-Newton iterations per step (default 4)")
    parser.add_argument("--outliers", type=float, default=0.0,
                        help="fraction of the matches that are wrong (default 0)")
    parser.add_argument("--outlier-size", type=float, default=50.0,
                        help="a wrong match lies this to twice this many pixels from the true "
                             "one (default 50)")
    parser.add_argument("--loss", choices=("none",) + LOSSES, default="none",
                        help="robust loss, reweighting each iteration (default none)")
    parser.add_argument("--loss-scale", type=float, default=2.5,
                        help="scale of the robust loss in pixels (default 2.5)")
    parser.add_argument("--full-batch", type=int, default=0, metavar="N",
                        help="then refine all frames at once for N iterations and print that "
                             "trajectory's error too (default 0: not)")
    args = parser.parse_args(argv)
    if args.frames < ANCHORED + 1:
        parser.error(f"--frames must be at least {ANCHORED + 1}")
    if args.noise < 0:
        parser.error("--noise must not be negative")
    if args.full_batch < 0:
        parser.error("--full-batch must not be negative")
    if args.window < 1 or args.iterations < 1:
        parser.error("--window and --iterations must be positive")
    if not 0 <= args.outliers <= 1:
        parser.error("--outliers must be within 0 .. 1")
    if not args.outlier_size >= 0:
        parser.error("--outlier-size must not be negative")
    if not 0 < args.loss_scale < float("inf"):
        parser.error("--loss-scale must be positive")
    if args.plot and args.plot.suffix.lower() not in FORMATS:
        parser.error(f"--plot must end in one of {', '.join(FORMATS)}")
    if torch.device(args.device).type == "cuda" and not torch.cuda.is_available():
        parser.error("--device cuda: no CUDA device is available")
    return args


def robust_costs(costs) -> str:
    """The robust cost before the first round and after the last, and the lowest after a round
    when the cost rose from it."""
    if not costs:
        return ""
    lowest = min(range(1, len(costs)), key=costs.__getitem__)
    rose = f" (lowest {costs[lowest]:.4e}, after round {lowest})" if costs[lowest] < costs[-1] else ""
    return f"  robust cost {costs[0]:.4e} -> {costs[-1]:.4e}{rose}"


def window_loop(sequence, back_end: SlidingWindow, frames: int):
    """Frames 1 .. frames − 1 enter the back end one by one; yields each step."""
    for frame in range(1, frames):
        # The tracker's prediction: the odometry's motion applied to the refined previous pose.
        previous = to_matrices(back_end.poses[frame - 1].double().cpu().numpy())
        guess = from_matrices(sequence.odometry[frame] @ previous)
        yield back_end.add_frame(frame, torch.tensor(guess, dtype=torch.float32))


def main(argv=None) -> dict:
    args = parse_args(argv)
    sequence = make_sequence(args.frames, args.noise, args.seed, args.device, args.outliers,
                             args.outlier_size)
    scene = sequence.scene
    loss = None if args.loss == "none" else args.loss
    print(f"tessvar demo on {args.device}: {args.frames} frames, {scene.num_patches} patches, "
          f"{scene.num_edges} edges, target noise {args.noise} px, seed {args.seed}")
    if args.outliers or loss:
        print(f"wrong matches {int(sequence.wrong.sum())} ({100 * args.outliers:g} %, "
              f"{args.outlier_size:g}-{2 * args.outlier_size:g} px off), loss {args.loss}"
              + (f" at {args.loss_scale:g} px" if loss else ""))
    back_end = SlidingWindow(scene, args.window, args.iterations, loss=loss,
                             scale=args.loss_scale, wrong=sequence.wrong)
    steps, start = [], time.perf_counter()
    for step in window_loop(sequence, back_end, args.frames):
        steps.append(step)
        window = (f"{step.frame_begin:>3}-{step.frame_end - 1:<3}"
                  if step.frame_end > step.frame_begin else "depths ")
        robust = ((f" {step.wrong:>4} wrong" if args.outliers else "")
                  + (f" {step.downweighted:>4} down-weighted" if loss else "")
                  + (f" ({step.downweighted_wrong:>3} wrong)" if loss and args.outliers else ""))
        print(f"[{step.frame + 1:>{len(str(args.frames))}}/{args.frames}] "
              f"window {window} {step.edges:>5} edges "
              f"{step.tracks:>4} tracks{robust}  reprojection {step.error_before:8.3f} -> "
              f"{step.error_after:6.3f} px{robust_costs(step.costs)}  "
              f"{time.perf_counter() - start:5.1f} s", flush=True)

    truth = scene.gt_poses.double().cpu().numpy()
    initial = sequence.initial_poses
    refined = back_end.poses.double().cpu().numpy()
    args.out.mkdir(parents=True, exist_ok=True)
    for name, poses in (("groundtruth", truth), ("initial", initial), ("refined", refined)):
        write_tum(args.out / f"{name}.txt", sequence.timestamps, poses)
    plot_path = args.plot or args.out / "demo.png"
    plot(plot_path, truth, initial, refined, steps, run_settings(args), back_end.lost_patches())

    summary = {"ate_initial": absolute_trajectory_error(initial, truth),
               "ate_refined": absolute_trajectory_error(refined, truth),
               "reprojection_final": steps[-1].error_after}
    print(f"ATE (RMSE of camera centres after rigid SE3 alignment): initial "
          f"{summary['ate_initial']:.4f} m -> refined {summary['ate_refined']:.4f} m")
    print(f"RMS error of the last window's inlier edges after forward: "
          f"{summary['reprojection_final']:.3f} px")
    if args.full_batch:
        # From the windows' result, all frames and edges of the sequence in one problem.
        back_end.refine_all(args.full_batch)
        batch = back_end.poses.double().cpu().numpy()
        write_tum(args.out / "full_batch.txt", sequence.timestamps, batch)
        summary["ate_full_batch"] = absolute_trajectory_error(batch, truth)
        print(f"ATE after refining all frames at once ({args.full_batch} iterations): "
              f"{summary['ate_full_batch']:.4f} m")
    print(f"trajectories (TUM, camera to world): {args.out}/{{groundtruth,initial,refined}}.txt")
    print(f"plot: {plot_path}")
    return summary


if __name__ == "__main__":
    main()
