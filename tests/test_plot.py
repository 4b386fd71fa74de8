"""The demo's figure: written in the format its suffix names, PNG at report resolution; its
zoom and its reprojection panel stay useful when a run goes badly; with a robust loss the panel
shows what the loss counts, and the caption names the lost patches."""

import re
import struct
from types import SimpleNamespace

import numpy as np
import pytest

from examples.demo import window_loop
from examples.plot import DPI, TITLE_WIDTH, figure, plot, settings_line
from examples.sequence import make_sequence
from examples.sliding_window import SlidingWindow, reweighting
from examples.trajectory import camera_to_world
from sim.scene import make_scene
from tests.oracle import reproject_ref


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


def robust_steps(frames=range(1, 12)):
    """Steps of a robust run in which one step's right matches end far off (lost patches), while
    the edges the loss counts stay at 1.3 px."""
    return [SimpleNamespace(frame=f, error_before=2.0, error_after=11000.0 if f == 8 else 1.4,
                            counted_before=1.9, counted_after=1.3, edges=1000,
                            downweighted=100 + f) for f in frames]


ROBUST = {"outliers": 0.1, "loss": "cauchy", "loss_scale": 2.5}


def test_with_a_loss_the_panel_shows_the_edges_it_counts_and_the_share_beyond(trajectories):
    truth, drifted, refined, _ = trajectories
    steps = robust_steps()
    fig = figure(truth, drifted, refined, steps, ROBUST)
    reprojection, share = fig.axes[3], fig.axes[4]
    before, after = reprojection.get_lines()[:2]
    assert list(before.get_ydata()) == [1.9] * len(steps)
    assert list(after.get_ydata()) == [1.3] * len(steps)
    (beyond,) = share.get_lines()
    np.testing.assert_allclose(beyond.get_ydata(), [100 * s.downweighted / 1000 for s in steps])
    assert share.get_ylim() == (0, 100)
    # Without a loss (steps that count nothing) the panel is the right matches' error, spike
    # included.
    for step in steps:
        step.counted_before = step.counted_after = None
    plain = figure(truth, drifted, refined, steps, {"outliers": 0.1}).axes
    assert len(plain) == 4 and max(plain[3].get_lines()[1].get_ydata()) == 11000.0


def caption_of(fig):
    (text,) = [t.get_text() for t in fig.texts if "Reprojection error" in t.get_text()]
    return " ".join(text.split())


@pytest.mark.parametrize("count", [0, 1, 10])
def test_lost_patches_are_named_in_the_caption(trajectories, count):
    truth, drifted, refined, steps = trajectories
    lost = [(100 + k, k, 0.01 * (k + 1)) for k in range(count)]
    text = caption_of(figure(truth, drifted, refined, robust_steps(), ROBUST, lost))
    assert "cauchy loss" in text and "2.5 px" in text
    if not count:
        assert "Lost" not in text
        return
    named = re.findall(r"(\d+) \(frame (\d+), ", text)
    assert named == [(str(p), str(h)) for p, h, _ in lost[:8]]
    assert f"Lost: {count} patch" in text
    assert ("and 2 more" in text) == (count == 10)


def test_a_long_settings_title_wraps(trajectories):
    truth, drifted, refined, steps = trajectories
    settings = {"frames": 60, "noise": 1.0, "seed": 0, "window": 8, "iterations": 4,
                "outliers": 0.1, "outlier_size": 50.0, "loss": "cauchy", "loss_scale": 2.5,
                "device": "cpu"}
    lines = figure(truth, drifted, refined, steps, settings)._suptitle.get_text().splitlines()
    assert len(lines) > 1 and all(len(line) <= TITLE_WIDTH for line in lines)
    assert " ".join(lines) == settings_line(settings)


def test_a_robust_step_reports_the_error_of_the_edges_its_loss_counts():
    """Against float64 reprojections of the states before and after the step's one reweighted
    iteration: the edges within the loss's scale at that reweighting, their RMS error before and
    after."""
    sequence = make_sequence(12, 1.0, 0, "cpu", 0.1)
    scene, rounds, states = sequence.scene, reweighting("cauchy", 2.5, 1), []

    def refine(poses, patches, *rest):
        states.append((poses.clone(), patches.clone(), rest))
        result = rounds(poses, patches, *rest)
        states.append((poses.clone(), patches.clone()))
        return result

    back_end = SlidingWindow(scene, 8, 1, loss="cauchy", scale=2.5, wrong=sequence.wrong,
                             refine=refine)
    step = list(window_loop(sequence, back_end, 12))[-1]
    (poses, patches, (intrinsics, targets, weights, _, src, dst, ids, *_)), after = states[-2:]

    def lengths(poses, patches):
        coords = reproject_ref(poses, patches, intrinsics, src, dst, ids)[0, :, :, 1, 1]
        return (weights.double() * (targets.double() - coords).square()).sum(1).sqrt()

    before_lengths, after_lengths = lengths(poses, patches), lengths(*after)
    counted = before_lengths <= 2.5
    assert 0 < step.downweighted < step.edges
    # An edge within rounding of the scale may fall on either side in float32.
    assert abs(step.downweighted - int((~counted).sum())) <= int(
        ((before_lengths - 2.5).abs() < 1e-3).sum())
    # float32 pixel positions of a few hundred px round to about 3e-5 px, 2e-5 of a 1.3 px RMS.
    assert step.counted_before == pytest.approx(
        before_lengths[counted].square().mean().sqrt().item(), rel=1e-4)
    assert step.counted_after == pytest.approx(
        after_lengths[counted].square().mean().sqrt().item(), rel=1e-4)
    # Least squares counts every edge: nothing to report.
    plain = SlidingWindow(scene, 8, 1, wrong=sequence.wrong)
    assert list(window_loop(sequence, plain, 4))[-1].counted_after is None


def test_lost_patches_are_the_refined_ones_far_from_their_true_inverse_depth():
    scene = make_scene(frames=6, patches_per_frame=4, radius=2, seed=3)
    back_end = SlidingWindow(scene, 4, 1)
    truth = scene.gt_patches[:, 2, 0, 0]
    # Factors from the truth: 2.5 and 1/3 are lost, 1.9 and 0.6 not; patch 5 is 10x off but never
    # refined.
    factors = {0: 2.5, 1: 1.9, 2: 1 / 3, 3: 0.6, 5: 10.0}
    back_end.patches[:, 2] = scene.gt_patches[:, 2]
    for patch, factor in factors.items():
        back_end.patches[patch, 2] = truth[patch] * factor
    back_end.refined[:] = True
    back_end.refined[5] = False
    lost = back_end.lost_patches()
    assert [patch for patch, _, _ in lost] == [2, 0]
    assert [host for _, host, _ in lost] == [int(back_end.host[2]), int(back_end.host[0])]
    np.testing.assert_allclose([ratio for _, _, ratio in lost], [1 / 3, 2.5], rtol=1e-6)
