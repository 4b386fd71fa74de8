"""Writes a bundle-adjustment problem for the Ceres peer (`ceres_ba`).

Little-endian layout, read by problem_file.h:

    char[8] magic b"TVBAPRB1"
    int32   F, K, P, E, frame_begin, frame_end
    float32 poses[F][7]      tx ty tz qx qy qz qw, world -> camera
    float32 patches[K][3]    px, py, inverse depth of sample (1, 1)
    float32 intrinsics[4]    fx fy cx cy (row 0)
    float32 targets[E][2], weights[E][2]
    int32   src[E], dst[E], ids[E]
"""

from __future__ import annotations

import numpy as np
import torch

MAGIC = b"TVBAPRB1"
_INT32 = np.iinfo(np.int32)


def _floats(tensor: torch.Tensor) -> bytes:
    return tensor.detach().cpu().contiguous().numpy().astype("<f4").tobytes()


def _int32s(tensor: torch.Tensor, name: str) -> bytes:
    values = tensor.detach().cpu().reshape(-1).numpy()
    if values.size and (values.min() < _INT32.min or values.max() > _INT32.max):
        raise ValueError(f"{name} holds values outside the int32 range")
    return values.astype("<i4").tobytes()


def write_problem(path, poses, patches, intrinsics, targets, weights, src, dst, ids,
                  frame_begin: int, frame_end: int) -> None:
    """Writes one problem file from tensors in the module's layouts.

    poses (F, 7) float32; patches (K, 3, P, P) float32; intrinsics (cameras, 4),
    row 0 used; targets and weights (E, 2) float32; src, dst, ids int64 (E).
    Leading dimensions of 1 are folded away as the module does.
    """
    poses = poses.reshape(-1, 7)
    size = patches.shape[3]
    if size < 2:
        raise ValueError(f"patches need at least 2 x 2 samples, got {size}")
    centres = patches.reshape(-1, 3, size, size)[:, :, 1, 1]
    targets = targets.reshape(-1, 2)
    weights = weights.reshape(-1, 2)
    edges = src.shape[0]
    if not (dst.shape[0] == ids.shape[0] == targets.shape[0] == weights.shape[0] == edges):
        raise ValueError("src, dst, ids, targets and weights must have one entry per edge")
    header = np.array([poses.shape[0], centres.shape[0], size, edges, frame_begin, frame_end],
                      dtype="<i4")
    with open(path, "wb") as out:
        out.write(MAGIC)
        out.write(header.tobytes())
        out.write(_floats(poses))
        out.write(_floats(centres))
        out.write(_floats(intrinsics.reshape(-1, 4)[0]))
        out.write(_floats(targets))
        out.write(_floats(weights))
        for tensor, name in ((src, "src"), (dst, "dst"), (ids, "ids")):
            out.write(_int32s(tensor, name))
