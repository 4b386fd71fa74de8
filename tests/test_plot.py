"""The demo's figure: written in the format its suffix names, PNG at report resolution; its
zoom and its reprojection panel stay useful when a run goes badly."""

import struct
from types import SimpleNamespace

import numpy as np
import pytest

from examples.plot import DPI, figure, plot
from examples.trajectory import camera_to_world
from sim.scene import make_scene


@pytest.fixture(scope="module")
def trajectories():
    truth = make_scene(frames=12, patches_per_frame=4, radius=2, seed=3).gt_poses.double().numpy()
    rng = np.random.default_rng(0)
    drifted = truth.copy()
    drifted[:, :3] += 0.05 * rng.normal(size=(12, 3))
    refined = truth.copy()
    refined[:, :3] += 0.005 * rng.normal(size=(12, 3))
    steps = [SimpleNamespace(frame=f, error_before=2.0, error_after=1.4) for f in range(1, 12)]
    return truth, drifted, refined, steps


def png_dpi(data: bytes) -> float:
    """Pixels per inch from the PNG's pHYs chunk (pixels per metre)."""
    at = data.index(b"pHYs")
    per_metre = struct.unpack(">I", data[at + 4:at + 8])[0]
    return per_metre * 0.0254


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".pdf", b"%PDF"),
                                           (".svg", b"<?xml")])
def test_the_suffix_picks_the_format(tmp_path, trajectories, suffix, magic):
    path = tmp_path / f"demo{suffix}"
    plot(path, *trajectories, {"frames": 12, "noise": 1.0, "seed": 3})
    data = path.read_bytes()
    assert data.startswith(magic)
    if suffix == ".png":
        assert png_dpi(data) == pytest.approx(DPI, abs=0.5) and DPI >= 150
    if suffix == ".svg":
        # The settings and the ATE figures are on the figure as text.
        text = data.decode()
        assert "seed 3" in text and text.count("ATE") == 2


def test_an_unknown_suffix_is_refused(tmp_path, trajectories):
    with pytest.raises(ValueError, match=".png, .pdf, .svg"):
        plot(tmp_path / "demo.jpg", *trajectories, {})


@pytest.mark.parametrize("offset", [0.01, 0.0, 5.0], ids=["ordinary", "exact", "poor"])
def test_the_zoom_is_a_part_of_the_top_view_around_the_worst_frame(trajectories, offset):
    """The refined trajectory is the truth with frame 6 moved by `offset` metres: exact leaves no
    error to scale the box by, poor an error larger than the whole trajectory."""
    truth, drifted, _, steps = trajectories
    refined = truth.copy()
    refined[6, 1] += offset  # world-to-camera translation: the centre moves as far
    top, zoom, _, _ = figure(truth, drifted, refined, steps, {}).axes
    (left, right), (bottom, upper) = zoom.get_xlim(), zoom.get_ylim()
    assert np.all(np.isfinite([left, right, bottom, upper]))
    view = max(np.ptp(top.get_xlim()), np.ptp(top.get_ylim()))
    assert view / 1000 < right - left < view / 2
    if offset:
        z, x = camera_to_world(truth)[6, [2, 0]]  # across the top view, and up it
        assert left < z < right and bottom < x < upper


def test_one_step_far_off_leaves_the_other_steps_readable(trajectories):
    """Ordinary steps' before and after markers (2.0 and 1.4 px) stay at least a marker apart
    when one step starts 1000 times further off."""
    truth, drifted, refined, steps = trajectories
    spiked = steps[:5] + [SimpleNamespace(frame=6, error_before=2000.0, error_after=1.4)] + steps[6:]
    fig = figure(truth, drifted, refined, spiked, {})
    reprojection = fig.axes[3]
    fig.canvas.draw()
    before, after = reprojection.get_lines()[:2]
    (_, y_before), (_, y_after) = reprojection.transData.transform([(1, 2.0), (1, 1.4)])
    apart = (y_before - y_after) / fig.dpi * 72  # points
    assert apart > max(before.get_markersize(), after.get_markersize())
    assert reprojection.get_ylim()[1] > 2000
