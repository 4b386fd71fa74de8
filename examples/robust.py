"""Robust losses for `tessvar.forward` by iteratively reweighted least squares (IRLS).

`forward` minimises the weighted least-squares cost ½·Σₑ Σₐ wₑₐ·rₑₐ² of the residuals
r = target − prediction, with the weights held fixed. A robust loss ψ of each edge's residual
length s = √(Σₐ wₑₐ·rₑₐ²) has the gradient Σₑ ψ′(sₑ)/sₑ · Σₐ wₑₐ·rₑₐ·∂rₑₐ: the gradient of the
weighted least-squares cost with the weights wₑₐ·ψ′(sₑ)/sₑ. So, between calls, compute the
residuals of the current state, turn them into these weights and call `forward` again:


    coords = tessvar.reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids)
    residuals = targets - coords[0, :, :, 1, 1]      # sample (1, 1): the one forward linearises
    robust = robust_weights(residuals, "cauchy", 2.5, weights)
    tessvar.forward(poses, patches, intrinsics, targets, robust, damping,
                    src_frames, dst_frames, patch_ids, frame_begin, frame_end, 1)

Where this stops, the step `forward` solves is zero, and so is the gradient of the robust cost
Σₑ ψ(sₑ): a stationary point, as long as every inverse depth ends above the floor of 1e-4 that
`forward` raises its updates to (and none was reset from above 20). A patch held at the floor
keeps a step towards smaller inverse depths that the floor undoes, and through the coupling of
its depth with the poses that step leaves a gradient with respect to the poses: the state is then
near, but not at, the optimum of the cost with the inverse depths bounded by d ≥ 1e-4.

The losses, with a the scale in pixels (ψ(s) = ½·s² inside it, for both):

- Huber:  ψ(s) = ½·s² for s ≤ a, a·s − ½·a² beyond;  ψ′(s)/s = min(1, a/s).
- Cauchy: ψ(s) = ½·a²·log(1 + s²/a²);                   ψ′(s)/s = 1 / (1 + s²/a²).

A Huber edge far out still pulls with a constant force a; a Cauchy edge's pull a²·s/(a² + s²)
fades to nothing, so Cauchy all but ignores gross mismatches, at the price of a cost that is not
convex.

Each round does not have to lower the robust cost: every `forward` iteration minimises the
weighted least-squares cost of its own weights, with a fixed damping and no step control, and with
many wrong matches the cost can rise again after a few rounds. `robust_cost` gives the cost of the
current state, from the same residuals, so that a loop can watch it (and stop, or keep the best
state):

    cost = robust_cost(residuals, "cauchy", 2.5, weights,
                       counted_edges(targets - residuals, targets, intrinsics))
"""

from __future__ import annotations

import math
import numbers

import torch

LOSSES = ("huber", "cauchy")

# forward's validity test, as far as the pixels show it: an edge counts while its residual is
# shorter than 128 px and its prediction lies less than 64 px outside the image (2cx × 2cy).
# forward also drops an edge whose point's depth in the destination camera is at most 0.2 times
# its depth in the source camera, which the pixels do not show.
MAX_RESIDUAL = 128.0
BORDER = 64.0


def edge_lengths(residuals: torch.Tensor, weights: torch.Tensor | None = None) -> torch.Tensor:
    """(..., 2) residuals (px) and optional per-axis weights -> (...) lengths √(Σₐ wₐ·rₐ²)."""
    if residuals.shape[-1] != 2:
        raise ValueError(f"residuals must have x and y in their last dimension, got shape "
                         f"{tuple(residuals.shape)}")
    squares = residuals.square() if weights is None else weights * residuals.square()
    return squares.sum(-1).sqrt()


def check_loss(loss: str, scale: float) -> None:
    """Raises ValueError unless `loss` is one of LOSSES and `scale` a positive number of pixels."""
    if loss not in LOSSES:
        raise ValueError(f"loss must be one of {', '.join(LOSSES)}, not {loss!r}")
    # Comparisons, not math.isfinite, which torch.compile cannot trace for a float it takes as
    # an input.
    if not (isinstance(scale, numbers.Real) and 0 < scale < math.inf):
        raise ValueError(f"scale must be a positive number of pixels, not {scale!r}")


def robust_weights(residuals: torch.Tensor, loss: str, scale: float,
                   weights: torch.Tensor | None = None) -> torch.Tensor:
    """Weights for `forward` that make its next iterations follow a robust loss.

    residuals: (..., 2) target − prediction in pixels, per edge, at the current state (from
        `reproject` at sample (1, 1), where `forward` linearises).
    loss: "huber" or "cauchy"; scale: the loss's scale a in pixels (> 0).
    weights: the measurement weights (..., 2) the residuals carry (ones when None).
    Returns weights · ψ′(s)/s of the shape of `residuals`; an edge with a non-finite residual
    (a point projected from behind or onto the camera plane, for example) gets weight 0.

    One factor per edge, not per axis: a wrong match displaces the whole patch, so both of its
    coordinates are wrong together, also the one that happens to land near the truth; the weight
    then depends on the residual's length, not on how the image axes are turned; and it is the
    loss of a residual block of two, the edge, as Ceres Solver applies one, so both minimise the
    same cost.
    """
    check_loss(loss, scale)
    ratio = edge_lengths(residuals, weights) / scale
    if loss == "huber":
        factor = 1 / ratio.clamp(min=1)
    else:
        factor = 1 / (1 + ratio.square())
    factor = torch.where(ratio.isfinite(), factor, 0).unsqueeze(-1)
    return (torch.ones_like(residuals) if weights is None else weights) * factor


def counted_edges(predictions: torch.Tensor, targets: torch.Tensor,
                  intrinsics: torch.Tensor) -> torch.Tensor:
    """(..., 2) predicted and target positions (px) and the intrinsics (C, 4) -> (...) bool: the
    edges `forward` counts, by its residual and image tests (see MAX_RESIDUAL and BORDER above)."""
    cx, cy = intrinsics.reshape(-1, 4)[0, 2:].unbind()
    u, v = predictions.unbind(-1)
    return ((edge_lengths(targets - predictions) < MAX_RESIDUAL) & (u > -BORDER) & (v > -BORDER)
            & (u < 2 * cx + BORDER) & (v < 2 * cy + BORDER))


def robust_cost(residuals: torch.Tensor, loss: str, scale: float,
                weights: torch.Tensor | None = None,
                counted: torch.Tensor | None = None) -> torch.Tensor:
    """The robust cost Σₑ ψ(sₑ) of the edges, a float64 scalar tensor on their device.

    residuals, loss, scale and weights as for `robust_weights`; counted: (...) bool, the edges
    to sum (all when None; `counted_edges` gives those `forward` counts). An edge whose residual
    is not finite adds nothing, as it gets weight 0. With the same loss this is the cost
    ½·Σ ρ(s²) that Ceres Solver reports.
    """
    check_loss(loss, scale)
    length = edge_lengths(residuals.double(), None if weights is None else weights.double())
    if loss == "huber":
        cost = torch.where(length <= scale, 0.5 * length.square(), scale * length - 0.5 * scale ** 2)
    else:
        cost = 0.5 * scale ** 2 * torch.log1p((length / scale).square())
    keep = length.isfinite() if counted is None else length.isfinite() & counted
    return torch.where(keep, cost, 0).sum()
