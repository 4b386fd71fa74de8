"""The demo's figure, as it would go into a report.

Top: the top view of the trajectories, framed on them at equal scale, with a box around the part
shown enlarged below. Below: that part, where the refined camera centres are joined to the true
ones frame by frame; the position error per frame with the ATE of each trajectory; the
reprojection error per step, on a log axis so that one step far off leaves the others readable.
With a robust loss the reprojection panel shows what the loss minimises, the error of the edges
within its scale, with the share of the window's edges beyond it on a second axis. The run's
settings head the figure, wrapped; the caption below it says what the reprojection panel counts
and names the lost patches, those whose inverse depth ended far from the truth. The format
follows the suffix of the path (PNG, PDF or SVG); PNG at 150 dpi.
"""

from __future__ import annotations

import textwrap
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
TITLE_WIDTH, CAPTION_WIDTH = 110, 160  # characters per line at their font sizes
NAMED = 8  # lost patches named in the caption; the rest are counted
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


def caption(steps: list, settings: dict, lost: list) -> str:
    """What the reprojection panel counts, and the lost patches by name."""
    if robust(steps):
        text = (f"Reprojection error: RMS over the edges the {settings.get('loss')} loss counts, "
                f"those within its scale ({settings.get('loss_scale')} px) at its last "
                "reweighting; grey: the share of the window's edges beyond it, which it "
                "down-weights.")
    elif settings.get("outliers"):
        text = "Reprojection error: RMS over the window's right matches, the wrong ones left out."
    else:
        text = "Reprojection error: RMS over the window's edges."
    if lost:
        named = ", ".join(f"{patch} (frame {host}, {ratio:.2g}×)" for patch, host, ratio in
                          lost[:NAMED])
        more = f", and {len(lost) - NAMED} more" if len(lost) > NAMED else ""
        text += (f" Lost: {len(lost)} patch{'es' if len(lost) > 1 else ''} whose inverse depth "
                 "ended more than 2× from the truth (patch, host frame, inverse depth over the "
                 f"true one), furthest first: {named}{more}.")
    return textwrap.fill(text, CAPTION_WIDTH)


def robust(steps: list) -> bool:
    """Whether the steps come from a run with a robust loss (they then say what it counts)."""
    return bool(steps) and getattr(steps[0], "counted_after", None) is not None


def plot(path: Path, truth: np.ndarray, initial: np.ndarray, refined: np.ndarray,
         steps: list, settings: dict, lost: list = ()) -> None:
    """Writes the figure of `figure` to `path`."""
    if Path(path).suffix.lower() not in FORMATS:
        raise ValueError(f"plot {path}: the suffix must be one of {', '.join(FORMATS)}")
    fig = figure(truth, initial, refined, steps, settings, lost)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=DPI, bbox_inches="tight")
    plt.close(fig)


def figure(truth: np.ndarray, initial: np.ndarray, refined: np.ndarray, steps: list,
           settings: dict, lost: list = ()) -> plt.Figure:
    """The figure; poses are (F, 7) world to camera, `steps` the back end's Step records,
    `settings` the run's options by name, `lost` the back end's lost patches (patch, host frame,
    inverse depth over the true one). Its axes are the top view, the zoom, the position error
    and the reprojection error, in this order, then with a robust loss the share of edges
    beyond its scale."""
    true_centres = camera_to_world(truth)[:, :3]
    runs = [(initial, "C3", "--", "initial (odometry)"), (refined, "C0", "-", "refined (tessvar)")]
    centres = {name: aligned_centres(poses, truth) for poses, _, _, name in runs}
    errors = {name: position_errors(poses, truth) for poses, _, _, name in runs}

    fig = plt.figure(figsize=(13, 8.2))
    grid = fig.add_gridspec(2, 3, height_ratios=[1, 1.35], hspace=0.32, wspace=0.28)
    top = fig.add_subplot(grid[0, :])
    zoom, error, reprojection = (fig.add_subplot(grid[1, n]) for n in range(3))
    fig.suptitle(textwrap.fill(settings_line(settings), TITLE_WIDTH), fontsize=11)
    fig.text(0.5, 0.02, caption(steps, settings, lost), ha="center", va="top", fontsize=8.5)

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
    with_loss = robust(steps)
    before, after = (("counted_before", "counted_after") if with_loss
                     else ("error_before", "error_after"))
    reprojection.plot(frames, [getattr(s, before) for s in steps], "C3.", ms=4,
                      label="new frame, before forward")
    reprojection.plot(frames, [getattr(s, after) for s in steps], "C0.", ms=4,
                      label="after forward")
    reprojection.set(title="Window reprojection error (RMS)" + (
                         ",\nedges within the loss's scale" if with_loss else ""),
                     xlabel="frame", ylabel="px (log scale)", yscale="log")
    if with_loss:
        share = reprojection.twinx()
        share.plot(frames, [100 * s.downweighted / max(s.edges, 1) for s in steps], "-",
                   color="0.55", lw=1, label="edges beyond the scale")
        share.set_ylabel("edges beyond the scale (%)", color="0.4")
        share.set_ylim(0, 100)
        share.tick_params(axis="y", colors="0.4")
    # Plain numbers, at the minor ticks too where the axis spans about a decade or less.
    reprojection.yaxis.set_major_formatter(LogFormatter())
    reprojection.yaxis.set_minor_formatter(LogFormatter(labelOnlyBase=False))

    for axes in (top, zoom, error, reprojection):
        axes.grid(alpha=0.3)
    top.legend(fontsize=8, loc="best", ncols=3)
    error.legend(fontsize=8)
    lines = reprojection.get_lines() + (share.get_lines() if with_loss else [])
    reprojection.legend(lines, [line.get_label() for line in lines], fontsize=8)
    return fig
