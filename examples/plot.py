"""The demo's figure, as it would go into a report.

Top: the top view of the trajectories, framed on them at equal scale, with a box around the part
shown enlarged below. Below: that part, where the refined camera centres are joined to the true
ones frame by frame; the position error per frame with the ATE of each trajectory; the
reprojection error per step, on a log axis so that one step far off leaves the others readable.
The run's settings head the figure. The format follows the suffix of the path (PNG, PDF or SVG);
PNG at 150 dpi.
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from matplotlib.ticker import LogFormatter  # noqa: E402

from examples.trajectory import (absolute_trajectory_error, aligned_centres,  # noqa: E402
                                 camera_to_world, position_errors)

FORMATS = (".png", ".pdf", ".svg")
DPI = 150
ZOOM = 8             # side of the enlarged square, in multiples of the refined trajectory's
                     # largest position error, on the frames near the one where it occurs
ZOOM_SIDES = (1 / 50, 1 / 4)  # bounds of that side, in parts of the top view's longer side: an
                              # exact run still gets a box, a poor one a box smaller than the view
UNITS = {"noise": "px", "outlier_size": "px", "loss_scale": "px"}
# Top view: the camera moves along z, so z runs across the page and x up it.
ACROSS, UP = 2, 0


def frame_around(axes, low: np.ndarray, high: np.ndarray) -> tuple[float, float, float, float]:
    """Sets equal-scale limits from corner `low` to corner `high`; returns (x, y, width, height)."""
    axes.set_xlim(low[0], high[0])
    axes.set_ylim(low[1], high[1])
    axes.set_aspect("equal", adjustable="box")
    return low[0], low[1], high[0] - low[0], high[1] - low[1]


def settings_line(settings: dict) -> str:
    return "tessvar demo: " + ", ".join(
        f"{name.replace('_', ' ')} {value}" + (f" {UNITS[name]}" if name in UNITS else "")
        for name, value in settings.items())


def plot(path: Path, truth: np.ndarray, initial: np.ndarray, refined: np.ndarray,
         steps: list, settings: dict) -> None:
    """Writes the figure of `figure` to `path`."""
    if Path(path).suffix.lower() not in FORMATS:
        raise ValueError(f"plot {path}: the suffix must be one of {', '.join(FORMATS)}")
    fig = figure(truth, initial, refined, steps, settings)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=DPI, bbox_inches="tight")
    plt.close(fig)


def figure(truth: np.ndarray, initial: np.ndarray, refined: np.ndarray, steps: list,
           settings: dict) -> plt.Figure:
    """The figure; poses are (F, 7) world to camera, `steps` the back end's Step records,
    `settings` the run's options by name. Its axes are the top view, the zoom, the position
    error and the reprojection error, in this order."""
    true_centres = camera_to_world(truth)[:, :3]
    runs = [(initial, "C3", "--", "initial (odometry)"), (refined, "C0", "-", "refined (tessvar)")]
    centres = {name: aligned_centres(poses, truth) for poses, _, _, name in runs}
    errors = {name: position_errors(poses, truth) for poses, _, _, name in runs}

    fig = plt.figure(figsize=(13, 8.2))
    grid = fig.add_gridspec(2, 3, height_ratios=[1, 1.35], hspace=0.32, wspace=0.28)
    top = fig.add_subplot(grid[0, :])
    zoom, error, reprojection = (fig.add_subplot(grid[1, n]) for n in range(3))
    fig.suptitle(settings_line(settings), fontsize=11)

    view = slice(None), [ACROSS, UP]
    everything = np.concatenate([true_centres] + list(centres.values()))[view]
    refined_centres, refined_errors = centres["refined (tessvar)"], errors["refined (tessvar)"]
    worst = int(np.argmax(refined_errors))
    longest = np.ptp(everything, axis=0).max()
    half = np.clip(ZOOM * refined_errors[worst], *(part * longest for part in ZOOM_SIDES)) / 2
    worst_true = true_centres[worst, [ACROSS, UP]]
    near = np.linalg.norm(true_centres[view] - worst_true, axis=1) < half
    middle = (true_centres[near] + refined_centres[near])[view].mean(0) / 2
    # A refined trajectory far off must not pull the worst frame's true centre out of the box.
    middle = np.clip(middle, worst_true - half / 2, worst_true + half / 2)
    inside = np.all(np.abs(true_centres[view] - middle) < half, axis=1)
    for axes in (top, zoom):
        axes.plot(*true_centres[view].T, "k-", lw=1.6, label="ground truth")
        for _, colour, style, name in runs:
            axes.plot(*centres[name][view].T, color=colour, ls=style, lw=1.2, label=name)
    # Each refined centre joined to its true one: the error the refinement leaves.
    for frame in np.flatnonzero(inside):
        pair = np.stack([true_centres[frame], refined_centres[frame]])[view]
        zoom.plot(*pair.T, "-", color="0.5", lw=0.8)
        zoom.plot(*pair[0], "k.", ms=6)
        zoom.plot(*pair[1], "C0.", ms=6)
        zoom.annotate(str(frame), pair[0], textcoords="offset points", xytext=(3, 3), fontsize=7)

    margin = 0.04 * np.ptp(everything[:, 0])
    frame_around(top, everything.min(0) - margin, everything.max(0) + margin)
    box = frame_around(zoom, middle - half, middle + half)
    top.add_patch(Rectangle(box[:2], box[2], box[3], fill=False, ec="0.3", lw=0.9))
    top.set(title="Top view (camera centres after rigid alignment); the box is enlarged below",
            xlabel="z (m)", ylabel="x (m)")
    zoom.set(title="Enlarged box: refined joined to truth per frame",
             xlabel="z (m)", ylabel="x (m)")

    for poses, colour, style, name in runs:
        ate = absolute_trajectory_error(poses, truth)
        error.plot(errors[name], color=colour, ls=style, label=f"{name}\nATE {ate:.4f} m")
    error.set(title="Position error after rigid alignment", xlabel="frame", ylabel="error (m)")
    error.set_ylim(bottom=0)

    frames = [s.frame for s in steps]
    reprojection.plot(frames, [s.error_before for s in steps], "C3.", ms=4,
                      label="new frame, before forward")
    reprojection.plot(frames, [s.error_after for s in steps], "C0.", ms=4, label="after forward")
    reprojection.set(title="Window reprojection error (RMS)", xlabel="frame",
                     ylabel="px (log scale)", yscale="log")
    # Plain numbers, at the minor ticks too where the axis spans about a decade or less.
    reprojection.yaxis.set_major_formatter(LogFormatter())
    reprojection.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False))

    for axes in (top, zoom, error, reprojection):
        axes.grid(alpha=0.3)
    top.legend(fontsize=8, loc="best", ncols=3)
    for axes in (error, reprojection):
        axes.legend(fontsize=8)
    return fig
