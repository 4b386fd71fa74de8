"""Robust reweighting: the IRLS weights against the losses' own derivatives, and the wrong matches
of the synthetic sequence."""

import math

import pytest
import torch

from examples.robust import LOSSES, robust_weights
from sim.outliers import mismatch
from sim.scene import make_scene

SCALE = 2.5


def loss_value(loss: str, length: torch.Tensor, scale: float) -> torch.Tensor:
    """ψ of an edge's residual length, written as the cost itself (not as its weight)."""
    if loss == "huber":
        return torch.where(length <= scale, 0.5 * length ** 2, scale * length - 0.5 * scale ** 2)
    return 0.5 * scale ** 2 * torch.log1p((length / scale) ** 2)


# Residual lengths in px and the weight ψ′(s)/s: 1 at zero (both losses are ½·s² there), the
# loss's own derivative elsewhere (see test_weights_are_the_gradient_of_the_robust_cost), and 0
# where the residual is not a number.
INF, NAN = math.inf, math.nan
TABLE = [
    # case,        residual,     huber,          cauchy
    ("zero",       (0.0, 0.0),   1.0,            1.0),
    ("small",      (0.3, -0.4),  1.0,            1 / (1 + 0.04)),
    ("at scale",   (-1.5, 2.0),  1.0,            0.5),
    ("large",      (600.0, 800.0), SCALE / 1000, 1 / (1 + 400 ** 2)),
    ("nan",        (NAN, 1.0),   0.0,            0.0),
    ("inf",        (1.0, INF),   0.0,            0.0),
    ("-inf",       (-INF, -INF), 0.0,            0.0),
]


@pytest.mark.parametrize("loss", LOSSES)
def test_weights_on_a_table_of_residuals(loss):
    residuals = torch.tensor([row[1] for row in TABLE])
    expected = torch.tensor([row[2 if loss == "huber" else 3] for row in TABLE])
    weights = robust_weights(residuals, loss, SCALE)
    assert weights.shape == residuals.shape and weights.dtype == torch.float32
    # One factor per edge, the same for both axes.
    torch.testing.assert_close(weights, expected[:, None].expand(-1, 2), rtol=1e-6, atol=0)


@pytest.mark.parametrize("loss", LOSSES)
def test_weights_are_the_gradient_of_the_robust_cost(loss):
    """With weights w and s = √(Σₐ wₐ·rₐ²), ∂ψ(s)/∂rₐ = ψ′(s)/s · wₐ·rₐ: the returned weights
    times the residuals, per axis. Float64 autograd of ψ over lengths from 0.01 to 100 scales."""
    generator = torch.Generator().manual_seed(0)
    direction = torch.randn(400, 2, generator=generator, dtype=torch.float64)
    direction /= direction.norm(dim=1, keepdim=True)
    length = SCALE * 10 ** torch.linspace(-2, 2, 400, dtype=torch.float64)
    residuals = (direction * length[:, None]).requires_grad_()
    measurement = 0.5 + torch.rand(400, 2, generator=generator, dtype=torch.float64)
    cost = loss_value(loss, (measurement * residuals.square()).sum(1).sqrt(), SCALE).sum()
    gradient, = torch.autograd.grad(cost, residuals)
    weights = robust_weights(residuals.detach(), loss, SCALE, measurement)
    torch.testing.assert_close(weights * residuals.detach(), gradient, rtol=1e-12, atol=0)


def test_weights_depend_on_the_length_not_on_the_direction():
    turned = torch.tensor([[5.0, 0.0], [0.0, -5.0], [3.0, 4.0], [-4.0, 3.0]])
    for loss in LOSSES:
        weights = robust_weights(turned, loss, SCALE)
        assert (weights == weights[0, 0]).all()


@pytest.mark.parametrize("call, message", [
    (lambda r: robust_weights(r, "tukey", 1.0), "loss must be one of huber, cauchy"),
    (lambda r: robust_weights(r, "huber", 0.0), "scale must be a positive number"),
    (lambda r: robust_weights(r, "cauchy", -1.0), "scale must be a positive number"),
    (lambda r: robust_weights(r, "cauchy", math.nan), "scale must be a positive number"),
    (lambda r: robust_weights(r[:, :1], "huber", 1.0), "residuals must have x and y"),
])
def test_bad_arguments_raise(call, message):
    with pytest.raises(ValueError, match=message):
        call(torch.zeros(3, 2))


def test_wrong_matches_move_whole_targets_of_other_frames():
    scene = make_scene(frames=8, patches_per_frame=32, radius=3, noise=0.5, seed=2)
    moved, wrong = mismatch(scene, 0.1, 40.0, seed=5)
    matches = scene.src_frames != scene.dst_frames
    assert int(wrong.sum()) == round(0.1 * int(matches.sum()))
    assert not (wrong & ~matches).any(), "a patch is never mismatched in its host frame"
    shift = (moved.targets - scene.targets).norm(dim=1)
    assert (shift[~wrong] == 0).all()
    assert shift[wrong].min() >= 40.0 - 1e-3 and shift[wrong].max() <= 80.0 + 1e-3
    # Everything else is the scene's; the same seed gives the same matches.
    assert torch.equal(moved.poses, scene.poses) and torch.equal(moved.weights, scene.weights)
    assert torch.equal(mismatch(scene, 0.1, 40.0, seed=5)[0].targets, moved.targets)
