"""The demo's figure: top view of the trajectories, position error and reprojection error."""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from examples.trajectory import aligned_centres, camera_to_world, position_errors  # noqa: E402


def plot(path: Path, truth: np.ndarray, initial: np.ndarray, refined: np.ndarray,
         steps: list) -> None:
    """Writes the PNG; poses are (F, 7) world to camera, `steps` the back end's Step records."""
    true_centres = camera_to_world(truth)[:, :3]
    fig, (top, error, reprojection) = plt.subplots(1, 3, figsize=(15, 4.6))
    top.plot(true_centres[:, 0], true_centres[:, 2], "k-", lw=2, label="ground truth")
    for poses, style, name in ((initial, "C3--", "initial (odometry)"),
                               (refined, "C0-", "refined (tessvar)")):
        aligned = aligned_centres(poses, truth)
        top.plot(aligned[:, 0], aligned[:, 2], style, label=name)
        error.plot(position_errors(poses, truth), style, label=name)
    top.set(title="Top view (aligned camera centres)", xlabel="x (m)", ylabel="z (m)")
    top.set_aspect("equal", adjustable="datalim")
    error.set(title="Position error after alignment", xlabel="frame", ylabel="error (m)")
    frames = [s.frame for s in steps]
    reprojection.plot(frames, [s.error_before for s in steps], "C3.", ms=4,
                          label="new frame, before forward")
    reprojection.plot(frames, [s.error_after for s in steps], "C0.", ms=4,
                          label="after forward")
    reprojection.set(title="Window reprojection error (RMS)", xlabel="frame", ylabel="px")
    for axes in (top, error, reprojection):
        axes.grid(alpha=0.3)
        axes.legend(fontsize=8)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)
