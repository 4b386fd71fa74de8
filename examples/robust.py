"""Robust losses for `tessvar.forward` by iteratively reweighted least squares (IRLS).

`forward` minimises the weighted least-squares cost ½·Σₑ Σₐ wₑₐ·rₑₐ² of the residuals
r = target − prediction, with the weights held fixed. A robust loss ψ of each edge's residual
length s = √(Σₐ wₑₐ·rₑₐ²) has the gradient Σₑ ψ′(sₑ)/sₑ · Σₐ wₑₐ·rₑₐ·∂rₑₐ: the gradient of the
weighted least-squares cost with the weights wₑₐ·ψ′(sₑ)/sₑ. So, between calls, compute the
residuals of the current state, turn them into these weights and call `forward` again; where this
stops, the state is a stationary point of the robust cost Σₑ ψ(sₑ):

    coords = tessvar.reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids)
    residuals = targets - coords[0, :, :, 1, 1]      # sample (1, 1): the one forward linearises
    robust = robust_weights(residuals, "cauchy", 2.5, weights)
    tessvar.forward(poses, patches, intrinsics, targets, robust, damping,
                    src_frames, dst_frames, patch_ids, frame_begin, frame_end, 1)

The losses, with a the scale in pixels (ψ(s) = ½·s² inside it, for both):

- Huber:  ψ(s) = ½·s² for s ≤ a, a·s − ½·a² beyond;  ψ′(s)/s = min(1, a/s).
- Cauchy: ψ(s) = ½·a²·log(1 + s²/a²);                   ψ′(s)/s = 1 / (1 + s²/a²).

A Huber edge far out still pulls with a constant force a; a Cauchy edge's pull a²·s/(a² + s²)
fades to nothing, so Cauchy all but ignores gross mismatches, at the price of a cost that is not
convex.
"""

from __future__ import annotations

import math
import numbers

import torch

LOSSES = ("huber", "cauchy")


def edge_lengths(residuals: torch.Tensor, weights: torch.Tensor | None = None) -> torch.Tensor:
    """(..., 2) residuals (px) and optional per-axis weights -> (...) lengths √(Σₐ wₐ·rₐ²)."""
    if residuals.shape[-1] != 2:
        raise ValueError(f"residuals must have x and y in their last dimension, got shape "
                         f"{tuple(residuals.shape)}")
    squares = residuals.square() if weights is None else weights * residuals.square()
    return squares.sum(-1).sqrt()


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
    if loss not in LOSSES:
        raise ValueError(f"loss must be one of {', '.join(LOSSES)}, not {loss!r}")
    if not (isinstance(scale, numbers.Real) and 0 < scale < math.inf):
        raise ValueError(f"scale must be a positive number of pixels, not {scale!r}")
    ratio = edge_lengths(residuals, weights) / scale
    if loss == "huber":
        factor = 1 / ratio.clamp(min=1)
    else:
        factor = 1 / (1 + ratio.square())
    factor = torch.where(ratio.isfinite(), factor, 0).unsqueeze(-1)
    return (torch.ones_like(residuals) if weights is None else weights) * factor
