"""The demo: its trajectory helpers against independent geometry, and a short run end to end."""

import re

import numpy as np
import pytest

from examples.demo import main, parse_args, robust_costs, run_settings
from examples.plot import settings_line
from examples.robust import LOSSES
from examples.sequence import rotation
from examples.trajectory import align_rigid, read_tum, write_tum
from sim.scene import make_scene, quat_to_matrix


def test_tum_file_holds_camera_to_world_poses(tmp_path):
    """A TUM pose maps camera coordinates back to the world and its translation is the camera
    centre; checked on the scene's world points and world-to-camera poses."""
    scene = make_scene(frames=6, patches_per_frame=4, radius=2, seed=3)
    poses = scene.gt_poses.double().numpy()
    write_tum(tmp_path / "poses.txt", np.arange(6) / 30.0, poses)
    stamps, tum = read_tum(tmp_path / "poses.txt")

    np.testing.assert_allclose(stamps, np.arange(6) / 30.0, atol=1e-6)
    R_cw, t_cw = quat_to_matrix(poses[:, 3:]), poses[:, :3]
    R_wc, centre = quat_to_matrix(tum[:, 3:]), tum[:, :3]
    world = scene.points.numpy()[:5]
    for f in range(6):
        in_camera = world @ R_cw[f].T + t_cw[f]
        np.testing.assert_allclose(in_camera @ R_wc[f].T + centre[f], world, atol=1e-5)
        np.testing.assert_allclose(R_cw[f] @ centre[f] + t_cw[f], 0, atol=1e-5)
    np.testing.assert_allclose(np.linalg.norm(tum[:, 3:], axis=1), 1, atol=1e-6)


@pytest.mark.parametrize("layout", ["spread", "planar"])
def test_rigid_alignment_recovers_a_known_motion(layout):
    """Umeyama without scale; the planar case needs the reflection guard to stay a rotation."""
    rng = np.random.default_rng(4)
    points = rng.normal(size=(30, 3))
    if layout == "planar":
        points[:, 2] = 0
    R_true = rotation(np.array([[0.3, -1.2, 2.0]]))[0]
    t_true = np.array([1.0, -2.0, 0.5])
    R, t = align_rigid(points, points @ R_true.T + t_true)
    np.testing.assert_allclose(R, R_true, atol=1e-9)
    np.testing.assert_allclose(t, t_true, atol=1e-9)


def title(argv):
    return settings_line(run_settings(parse_args(argv)))


# For each option that changes the run, another value; and the options that only say where the
# results go or add one beside them (--full-batch refines a copy after the run). The device is on
# the title as the one the run uses.
CHANGED = {"--frames": "20", "--noise": "0.5", "--seed": "3", "--window": "5",
           "--iterations": "2", "--outliers": "0.2", "--outlier-size": "20", "--loss": "cauchy",
           "--loss-scale": "1.5"}
OUTPUT = {"--help", "--out", "--plot", "--device", "--full-batch"}


def test_every_option_is_either_on_the_title_or_says_where_output_goes(capsys):
    with pytest.raises(SystemExit):
        parse_args(["--help"])
    assert set(re.findall(r"(--[a-z-]+)", capsys.readouterr().out)) == set(CHANGED) | OUTPUT


@pytest.mark.parametrize("option", CHANGED)
def test_the_title_names_each_setting_that_changes_the_run(option):
    base = ["--outliers", "0.1", "--loss", "huber", "--device", "cpu"]
    assert title(base).endswith("device cpu")
    changed = title(base + [option, CHANGED[option]])
    assert changed != title(base) and f" {CHANGED[option]}" in changed


@pytest.mark.parametrize("unused", [["--outlier-size", "20"], ["--loss-scale", "1.5"]])
def test_sizes_that_change_nothing_stay_off_the_title(unused):
    """Without wrong matches their size does nothing, and without a loss its scale does nothing."""
    assert title(unused) == title([])


@pytest.mark.parametrize("noise, improvement", [(0.0, 100), (0.5, 5)], ids=["exact", "noisy"])
def test_demo_refines_the_drifting_trajectory(device, tmp_path, capsys, noise, improvement):
    summary = main(["--frames", "14", "--noise", str(noise), "--seed", "1", "--device",
                    str(device), "--out", str(tmp_path)])
    assert summary["ate_refined"] * improvement < summary["ate_initial"]
    printed = capsys.readouterr().out
    assert printed.count("reprojection") == 13 and "ATE" in printed

    _, truth = read_tum(tmp_path / "groundtruth.txt")
    for name in ("initial", "refined"):
        _, poses = read_tum(tmp_path / f"{name}.txt")
        assert poses.shape == (14, 7)
        # The anchored first two frames keep the ground truth.
        np.testing.assert_allclose(poses[:2], truth[:2], atol=1e-6)
    assert (tmp_path / "demo.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_full_batch_refines_every_frame_from_the_windows_result(tmp_path, capsys):
    args = ["--frames", "14", "--noise", "0.5", "--seed", "1", "--device", "cpu"]
    summary = main(args + ["--out", str(tmp_path), "--full-batch", "8"])
    assert summary["ate_full_batch"] * 5 < summary["ate_initial"]
    assert "ATE after refining all frames at once (8 iterations)" in capsys.readouterr().out
    _, truth = read_tum(tmp_path / "groundtruth.txt")
    _, window = read_tum(tmp_path / "refined.txt")
    _, batch = read_tum(tmp_path / "full_batch.txt")
    np.testing.assert_allclose(batch[:2], truth[:2], atol=1e-6)
    assert not np.allclose(batch[2:], window[2:], atol=1e-6), "the free frames move"


# A short sequence with 10 % wrong matches; seed 1 as above.
WRONG = ["--frames", "14", "--noise", "1.0", "--seed", "1", "--device", "cpu", "--outliers", "0.1"]


@pytest.fixture(scope="module")
def least_squares_with_wrong_matches(tmp_path_factory):
    return main(WRONG + ["--loss", "none", "--out", str(tmp_path_factory.mktemp("none"))])


@pytest.mark.parametrize("loss", LOSSES)
def test_reweighting_ends_closer_to_the_truth(tmp_path, capsys, least_squares_with_wrong_matches,
                                              loss):
    """Over seeds 0-9 the reweighted run ended at 0.3 times the least-squares ATE or less (both
    losses; Cauchy at 0.11 or less); half of it leaves a margin for other rounding."""
    capsys.readouterr()
    summary = main(WRONG + ["--loss", loss, "--out", str(tmp_path)])
    assert summary["ate_refined"] < 0.5 * least_squares_with_wrong_matches["ate_refined"]
    printed = capsys.readouterr().out
    steps = re.findall(r"(\d+) wrong +(\d+) down-weighted \( *(\d+) wrong\)", printed)
    assert len(steps) == 13
    wrong, downweighted, caught = map(int, steps[-1])
    # In the end the loss finds the wrong matches: nearly all lie far beyond its scale.
    assert 0.9 * wrong <= caught <= wrong <= downweighted
    # Every step line shows the robust cost it started from and ended at.
    costs = re.findall(r"robust cost (\S+) -> (\S+)", printed)
    assert len(costs) == 13 and all(0 < float(last) < float(first) for first, last in costs)


@pytest.mark.parametrize(
    "costs, shown",
    [
        ((), ""),
        ((5.0, 4.0, 3.0), "  robust cost 5.0000e+00 -> 3.0000e+00"),
        ((5.0, 3.0, 3.0), "  robust cost 5.0000e+00 -> 3.0000e+00"),
        ((5.0, 3.0, 4.0, 3.5), "  robust cost 5.0000e+00 -> 3.5000e+00 (lowest 3.0000e+00, after "
                               "round 1)"),
        ((2.0, 3.0, 4.0), "  robust cost 2.0000e+00 -> 4.0000e+00 (lowest 3.0000e+00, after "
                          "round 1)"),
    ],
    ids=["no-loss", "falling", "flat", "rose-again", "rose-throughout"],
)
def test_the_step_line_shows_where_the_robust_cost_rose(costs, shown):
    assert robust_costs(costs) == shown
