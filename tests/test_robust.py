"""Robust reweighting: the IRLS weights and the robust cost against the losses' own values and
derivatives and a float64 reprojection, and the wrong matches of the synthetic sequence."""

import math

import pytest
import torch

import tessvar
from examples.robust import LOSSES, counted_edges, robust_cost, robust_weights
from sim.outliers import mismatch
from sim.scene import make_scene, perturb
from tests.oracle import predict_ref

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


@pytest.mark.parametrize("loss", LOSSES)
def test_cost_on_a_table_of_residuals(loss):
    """Each edge adds ψ of its length; one whose residual is not finite adds nothing."""
    residuals = torch.tensor([row[1] for row in TABLE], dtype=torch.float64)
    lengths = residuals.norm(dim=1)
    for residual, length in zip(residuals, lengths):
        expected = loss_value(loss, length, SCALE) if length.isfinite() else 0.0
        cost = robust_cost(residual[None], loss, SCALE)
        assert cost.dtype == torch.float64 and cost.shape == ()
        torch.testing.assert_close(cost, torch.as_tensor(expected, dtype=torch.float64),
                                   rtol=1e-15, atol=0)
    finite = lengths.isfinite()
    torch.testing.assert_close(robust_cost(residuals, loss, SCALE),
                               loss_value(loss, lengths[finite], SCALE).sum(), rtol=1e-15, atol=0)
    # Only the counted edges add.
    counted = torch.arange(len(TABLE)) % 2 == 0
    torch.testing.assert_close(robust_cost(residuals, loss, SCALE, counted=counted),
                               loss_value(loss, lengths[finite & counted], SCALE).sum(),
                               rtol=1e-15, atol=0)


@pytest.mark.parametrize("loss", LOSSES)
def test_the_weights_are_the_gradient_of_the_cost_returned(loss):
    """∂ robust_cost / ∂r = robust_weights · r: the loop's weights and the cost it watches belong
    to one loss. Float64 autograd, lengths from 0.01 to 100 scales, with measurement weights."""
    generator = torch.Generator().manual_seed(1)
    direction = torch.randn(300, 2, generator=generator, dtype=torch.float64)
    length = SCALE * 10 ** torch.linspace(-2, 2, 300, dtype=torch.float64)
    residuals = (direction / direction.norm(dim=1, keepdim=True) * length[:, None]).requires_grad_()
    measurement = 0.5 + torch.rand(300, 2, generator=generator, dtype=torch.float64)
    gradient, = torch.autograd.grad(robust_cost(residuals, loss, SCALE, measurement), residuals)
    weights = robust_weights(residuals.detach(), loss, SCALE, measurement)
    torch.testing.assert_close(gradient, weights * residuals.detach(), rtol=1e-12, atol=0)


# An image of 200 x 160 px (cx, cy = 100, 80): forward counts an edge while its residual is
# shorter than 128 px and its prediction lies less than 64 px outside the image.
COUNTED = [
    # case,                   prediction,           target,            counted
    ("inside",                (100.0, 80.0),        (101.0, 79.0),     True),
    ("residual 127.5",        (100.0, 80.0),        (100.0, 207.5),    True),
    ("residual 128",          (100.0, 80.0),        (100.0, 208.0),    False),
    ("residual 128 diagonal", (0.0, 0.0),           (76.8, 102.4),     False),
    ("u just inside left",    (-63.5, 80.0),        (-63.5, 80.0),     True),
    ("u at left margin",      (-64.0, 80.0),        (-64.0, 80.0),     False),
    ("v at top margin",       (100.0, -64.0),       (100.0, -64.0),    False),
    ("u at right margin",     (264.0, 80.0),        (264.0, 80.0),     False),
    ("v just inside bottom",  (100.0, 223.5),       (100.0, 223.5),    True),
    ("v at bottom margin",    (100.0, 224.0),       (100.0, 224.0),    False),
    ("nan prediction",        (math.nan, 80.0),     (100.0, 80.0),     False),
    ("inf prediction",        (math.inf, 80.0),     (100.0, 80.0),     False),
]


def test_counted_edges_on_a_table_of_positions():
    predictions = torch.tensor([row[1] for row in COUNTED])
    targets = torch.tensor([row[2] for row in COUNTED])
    intrinsics = torch.tensor([[150.0, 150.0, 100.0, 80.0]])
    counted = counted_edges(predictions, targets, intrinsics)
    assert counted.tolist() == [row[3] for row in COUNTED]
    # Batch-shaped intrinsics read the same first row.
    assert torch.equal(counted_edges(predictions, targets, intrinsics[None]), counted)


@pytest.mark.parametrize("loss", LOSSES)
def test_cost_of_a_window_against_a_float64_reprojection(loss):
    """The cost of reproject's residuals over counted_edges against ψ of the float64 residuals
    over the float64 validity mask, on a perturbed window with 10 % wrong matches 70-140 px off
    (some beyond the 128 px limit). float32 predictions carry about 1e-4 px of rounding (a few
    units in the last place at 600 px), which ψ′ ≤ a turns into at most 2.5e-4 per edge."""
    clean = make_scene(frames=10, patches_per_frame=32, radius=3, noise=1.0, seed=4)
    scene = perturb(mismatch(clean, 0.1, 70.0, seed=4)[0], fixed=2, seed=5)
    edges = scene.edges()
    coords = tessvar.reproject(scene.poses, scene.patches, scene.intrinsics, *edges)[0, :, :, 1, 1]
    counted = counted_edges(coords, scene.targets, scene.intrinsics)
    reference = predict_ref(scene.poses, scene.patches, scene.intrinsics, scene.targets, *edges)
    assert torch.equal(counted, reference["mask"]) and 0 < int((~counted).sum()) < len(counted)
    ours = robust_cost(scene.targets - coords, loss, SCALE, scene.weights, counted)
    length = (scene.weights.double() * reference["residual"].square()).sum(1).sqrt()
    expected = loss_value(loss, length[reference["mask"]], SCALE).sum()
    torch.testing.assert_close(ours, expected, rtol=0, atol=2.5e-4 * scene.num_edges)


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
    (lambda r: robust_cost(r, "l2", 1.0), "loss must be one of huber, cauchy"),
    (lambda r: robust_cost(r, "huber", math.inf), "scale must be a positive number"),
    (lambda r: robust_cost(r[:, :1], "cauchy", 1.0), "residuals must have x and y"),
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
