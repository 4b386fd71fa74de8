"""The demo's seeded synthetic sequence: a scene from the sim package and a drifting odometry.

The odometry stands for the motion prior of a tracker: frame-to-frame motions with a small bias
in yaw and in scale and random errors, so that composing them drifts away from the truth. A
fraction of the matches can be wrong, moved as a mismatched patch would be (sim/outliers.py).
"""

from __future__ import annotations

import dataclasses

import numpy as np
import torch

from examples.trajectory import from_matrices, to_matrices
from sim.outliers import mismatch
from sim.scene import Scene, make_scene, quat_to_matrix

FRAME_RATE = 30.0          # Hz, for the timestamps of the trajectory files
PATCHES_PER_FRAME = 96
RADIUS = 6                 # a patch is observed by the frames within this distance of its host
ANCHORED = 2               # frames 0 and 1 start at the truth: they fix the gauge and the scale

YAW_BIAS = 0.01            # rad per frame, about the camera's y axis
ROTATION_SIGMA = 0.002     # rad per axis and frame
SCALE_BIAS = 0.04          # relative error of every step length
TRANSLATION_SIGMA = 0.004  # m per axis and frame


@dataclasses.dataclass
class Sequence:
    scene: Scene               # ground truth, edges, noisy targets
    odometry: np.ndarray       # (F, 4, 4): odometry[t] maps camera t − 1 into camera t (≈ truth)
    timestamps: np.ndarray     # (F,) seconds
    wrong: torch.Tensor        # (E,) bool: the edges whose targets are wrong matches

    @property
    def initial_poses(self) -> np.ndarray:
        """(F, 7) world-to-camera poses by dead reckoning from the anchored frames."""
        T = to_matrices(self.scene.gt_poses.double().cpu().numpy())
        for t in range(ANCHORED, len(T)):
            T[t] = self.odometry[t] @ T[t - 1]
        return from_matrices(T)


def rotation(phi: np.ndarray) -> np.ndarray:
    """(n, 3) axis-angle vectors -> (n, 3, 3) rotation matrices."""
    angle = np.linalg.norm(phi, axis=1, keepdims=True)
    axis = phi / np.where(angle > 0, angle, 1.0)
    return quat_to_matrix(np.concatenate([np.sin(angle / 2) * axis, np.cos(angle / 2)], 1))


def drifting_odometry(true_poses: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """(F, 4, 4) frame-to-frame motions of (F, 7) world-to-camera poses, with drift."""
    T = to_matrices(true_poses)
    motion = np.empty_like(T)
    motion[0] = np.eye(4)
    motion[1:] = T[1:] @ np.linalg.inv(T[:-1])
    n = len(T) - 1
    phi = ROTATION_SIGMA * rng.standard_normal((n, 3))
    phi[:, 1] += YAW_BIAS
    motion[1:, :3, :3] = rotation(phi) @ motion[1:, :3, :3]
    motion[1:, :3, 3] = ((1 + SCALE_BIAS) * motion[1:, :3, 3]
                         + TRANSLATION_SIGMA * rng.standard_normal((n, 3)))
    return motion


def make_sequence(frames: int, noise: float, seed: int, device: str, outliers: float = 0.0,
                  outlier_size: float = 50.0) -> Sequence:
    """A seeded sequence of `frames` frames with N(0, noise²) pixel noise on the targets, and
    with a fraction `outliers` of the matches wrong by `outlier_size` to twice that, in pixels."""
    scene = make_scene(frames=frames, patches_per_frame=PATCHES_PER_FRAME, radius=RADIUS,
                       noise=noise, seed=seed, device=device)
    scene, wrong = mismatch(scene, outliers, outlier_size, seed)
    rng = np.random.default_rng([seed, 1])
    odometry = drifting_odometry(scene.gt_poses.double().cpu().numpy(), rng)
    return Sequence(scene, odometry, np.arange(frames) / FRAME_RATE, wrong)
