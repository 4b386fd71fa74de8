"""Trajectory helpers of the demo, in float64 NumPy.

Poses are rows tx, ty, tz, qx, qy, qz, qw (quaternion real part last). tessvar's poses map world
to camera (p_cam = R(q)·p_world + t); the TUM text format and the error measures here use the
camera-to-world pose, whose translation is the camera centre in the world.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from sim.scene import matrix_to_quat, quat_to_matrix


def unit(q: np.ndarray) -> np.ndarray:
    """Quaternions scaled to unit length (the solver does not renormalise them)."""
    return q / np.linalg.norm(q, axis=-1, keepdims=True)


def to_matrices(poses: np.ndarray) -> np.ndarray:
    """(F, 7) poses -> (F, 4, 4) homogeneous matrices of the same maps."""
    T = np.zeros(poses.shape[:-1] + (4, 4))
    T[..., :3, :3] = quat_to_matrix(unit(poses[..., 3:]))
    T[..., :3, 3] = poses[..., :3]
    T[..., 3, 3] = 1.0
    return T


def from_matrices(T: np.ndarray) -> np.ndarray:
    """(F, 4, 4) homogeneous matrices -> (F, 7) poses."""
    return np.concatenate([T[..., :3, 3], matrix_to_quat(T[..., :3, :3])], -1)


def camera_to_world(world_to_camera: np.ndarray) -> np.ndarray:
    """Inverts (F, 7) poses: (t, q) -> (−R(q)ᵀ·t, conj(q)), with q made unit first."""
    q = unit(world_to_camera[:, 3:])
    R = quat_to_matrix(q)
    centre = -np.einsum("fji,fj->fi", R, world_to_camera[:, :3])
    return np.concatenate([centre, -q[:, :3], q[:, 3:]], 1)


def write_tum(path: Path, timestamps: np.ndarray, world_to_camera: np.ndarray) -> None:
    """Writes "timestamp tx ty tz qx qy qz qw" lines of the camera-to-world poses."""
    rows = np.concatenate([timestamps[:, None], camera_to_world(world_to_camera)], 1)
    header = "timestamp tx ty tz qx qy qz qw (camera to world)"
    np.savetxt(path, rows, fmt="%.6f", header=header)


def read_tum(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """(timestamps, camera-to-world poses) of a TUM trajectory file."""
    rows = np.loadtxt(path, ndmin=2)
    return rows[:, 0], rows[:, 1:]


def align_rigid(points: np.ndarray, reference: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Least-squares rotation R and translation t with R·points + t ≈ reference (Umeyama's
    method without scale); points and reference are (F, 3)."""
    mu_p, mu_r = points.mean(0), reference.mean(0)
    covariance = (reference - mu_r).T @ (points - mu_p) / len(points)
    U, _, Vt = np.linalg.svd(covariance)
    flip = np.diag([1.0, 1.0, np.sign(np.linalg.det(U @ Vt))])
    R = U @ flip @ Vt
    return R, mu_r - R @ mu_p


def aligned_centres(estimate: np.ndarray, truth: np.ndarray) -> np.ndarray:
    """(F, 3) camera centres of world-to-camera poses, rigidly aligned onto the true ones."""
    centres, true_centres = camera_to_world(estimate)[:, :3], camera_to_world(truth)[:, :3]
    R, t = align_rigid(centres, true_centres)
    return centres @ R.T + t


def position_errors(estimate: np.ndarray, truth: np.ndarray) -> np.ndarray:
    """Per-frame camera-centre error (m) of world-to-camera poses after rigid alignment."""
    return np.linalg.norm(aligned_centres(estimate, truth) - camera_to_world(truth)[:, :3], axis=1)


def absolute_trajectory_error(estimate: np.ndarray, truth: np.ndarray) -> float:
    """Root mean square of :func:`position_errors`, in metres."""
    return float(np.sqrt(np.mean(position_errors(estimate, truth) ** 2)))
