"""The demo's figure: written in the format its suffix names, PNG at report resolution."""

import struct
from types import SimpleNamespace

import numpy as np
import pytest

from examples.plot import DPI, plot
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
