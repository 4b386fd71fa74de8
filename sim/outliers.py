"""Wrong matches, as a tracker's front end makes them, in a synthetic scene's targets.

A front end that matches a patch wrongly in some frame reports the position of something else
there: a similar-looking spot some distance away. So a wrong match moves the whole target of one
edge by a displacement in a random direction, with a length between ``size`` and ``2 * size``
pixels; the other edges keep their targets (and their noise). Only observations in frames other
than the patch's host are matched: in its host frame a patch is where it was taken.
"""

from __future__ import annotations

import numpy as np
import torch

from sim.scene import Scene

__all__ = ["mismatch"]


def mismatch(scene: Scene, fraction: float, size: float, seed: int) -> tuple[Scene, torch.Tensor]:
    """A copy of ``scene`` in which ``fraction`` of the matches in other frames are wrong.

    Returns the copy and the (E,) bool mask of its wrong edges. The wrong edges are drawn
    without replacement, round(fraction * matches) of them, and moved as the module docstring
    says; everything is a function of ``seed``.
    """
    if not 0 <= fraction <= 1:
        raise ValueError(f"fraction must be within 0 .. 1, not {fraction}")
    if not size >= 0:
        raise ValueError(f"size must be a non-negative number of pixels, not {size}")
    rng = np.random.default_rng([seed, 2])
    matches = (scene.src_frames != scene.dst_frames).nonzero().squeeze(1).cpu().numpy()
    chosen = rng.choice(matches, size=round(fraction * len(matches)), replace=False)
    angle = rng.uniform(0, 2 * np.pi, len(chosen))
    length = size * rng.uniform(1, 2, len(chosen))
    shift = np.stack([np.cos(angle), np.sin(angle)], 1) * length[:, None]

    out = scene.clone()
    chosen_t = torch.tensor(chosen, dtype=torch.int64, device=scene.targets.device)
    out.targets[chosen_t] += torch.tensor(shift, dtype=torch.float32, device=scene.targets.device)
    wrong = torch.zeros(scene.num_edges, dtype=torch.bool, device=scene.targets.device)
    wrong[chosen_t] = True
    return out, wrong
