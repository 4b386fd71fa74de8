"""Seeded synthetic visual-odometry scenes in tessvar's tensor layouts.

A camera moves forward (along world +z) with a gentle weave and gentle
rotation through random 3-D points 2-10 m in front of it.  Every frame hosts
``patches_per_frame`` patches; each patch is observed by every frame within
``radius`` of its host frame (the host itself included unless
``include_host=False``), keeping only observations whose anchor point lands in
front of the camera (z_dst / z_host > 0.25) and inside the image
(0 <= u < 2cx, 0 <= v < 2cy).  A patch seen by no frame other than its host
keeps no edges at all (its depth would be unobservable); a handful per scene.

Layouts (the module's):

* ``poses``      float32 (F, 7): tx, ty, tz, qx, qy, qz, qw; world -> camera
  (p_cam = R(q) p_world + t), unit quaternions (rounded to float32).
* ``patches``    float32 (K, 3, P, P): channel 0/1 pixel x/y of a P x P grid of
  samples with 1 px spacing, channel 2 the inverse depth (uniform per patch:
  the true inverse depth of the patch's anchor point in its host frame).
  The anchor is sample (1, 1) -- the centre for the default P = 3 and the
  sample the bundle-adjustment assembly reads (sample (0, 0) when P = 1).
  Sample (r, c) sits at pixel (x0 + c - a, y0 + r - a), a = anchor index.
* ``intrinsics`` float32 (1, 4): fx, fy, cx, cy; the image is 2cx x 2cy.
* ``src_frames``, ``dst_frames``, ``patch_ids`` int64 (E,): edge e observes
  patch ``patch_ids[e]``, hosted (expressed) in ``src_frames[e]``, in frame
  ``dst_frames[e]``.  Edges are ordered by patch id, then destination frame.
* ``targets``    float32 (E, 2): projection of the anchor point into the
  destination frame, computed in float64 from the *stored* float32 poses and
  patches (so with noise = 0 they equal the exact reprojection of the stored
  data up to float32 rounding of the targets), plus optional N(0, noise^2)
  pixel noise.
* ``weights``    float32 (E, 2): ones, or seeded uniform [0.5, 1.5).

Ground truth is kept alongside: ``gt_poses`` / ``gt_patches`` (equal to
``poses`` / ``patches`` for a fresh scene; :func:`perturb` changes only
``poses`` / ``patches``) and ``points`` float64 (K, 3) world anchor points.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
import torch

__all__ = ["Scene", "SIZES", "make_scene", "perturb", "quat_to_matrix",
           "matrix_to_quat"]

#: Named sizes: keyword arguments of :func:`make_scene`.
SIZES = {
    "small": dict(frames=10, patches_per_frame=64, radius=4),      # ~4,300 edges
    "typical": dict(frames=25, patches_per_frame=96, radius=6),    # ~25,000 edges
    "large": dict(frames=100, patches_per_frame=96, radius=6),     # ~110,000 edges
}

FX, FY, CX, CY = 200.0, 200.0, 160.0, 120.0     # 320 x 240 image
SPEED = 0.18                                     # forward motion per frame, m
MIN_Z_RATIO = 0.25    # keep observations with z_dst / z_src above this (mask: > 0.2)


@dataclasses.dataclass
class Scene:
    """A synthetic scene; see the module docstring for layouts.

    F = frames, K = frames * patches_per_frame, E = edges, P = patch_size.
    """
    poses: torch.Tensor          # (F, 7) float32, current (possibly perturbed)
    patches: torch.Tensor        # (K, 3, P, P) float32, current
    intrinsics: torch.Tensor     # (1, 4) float32
    src_frames: torch.Tensor     # (E,) int64
    dst_frames: torch.Tensor     # (E,) int64
    patch_ids: torch.Tensor      # (E,) int64
    targets: torch.Tensor        # (E, 2) float32
    weights: torch.Tensor        # (E, 2) float32
    gt_poses: torch.Tensor       # (F, 7) float32 ground truth
    gt_patches: torch.Tensor     # (K, 3, P, P) float32 ground truth
    points: torch.Tensor         # (K, 3) float64 world anchor points
    image_size: tuple            # (width, height) = (2cx, 2cy)

    @property
    def num_frames(self) -> int:
        return self.poses.shape[0]

    @property
    def num_patches(self) -> int:
        return self.patches.shape[0]

    @property
    def num_edges(self) -> int:
        return self.src_frames.shape[0]

    def clone(self) -> "Scene":
        """Deep copy (tensors cloned)."""
        return dataclasses.replace(self, **{
            f.name: getattr(self, f.name).clone()
            for f in dataclasses.fields(self)
            if isinstance(getattr(self, f.name), torch.Tensor)})

    def to(self, device) -> "Scene":
        """Copy with every tensor moved to ``device``."""
        return dataclasses.replace(self, **{
            f.name: getattr(self, f.name).to(device)
            for f in dataclasses.fields(self)
            if isinstance(getattr(self, f.name), torch.Tensor)})

    def edges(self):
        """(src_frames, dst_frames, patch_ids)."""
        return self.src_frames, self.dst_frames, self.patch_ids

    def forward_args(self, damping=1e-4, frame_begin=1, frame_end=None,
                     iterations=2):
        """Positional arguments of ``tessvar.forward`` for this scene.

        ``damping`` may be a float (made a length-1 float32 tensor) or a
        tensor; ``frame_end`` defaults to the number of frames.  The poses and
        patches are the scene's own tensors (forward updates them in place).
        """
        if not isinstance(damping, torch.Tensor):
            damping = torch.tensor([float(damping)], dtype=torch.float32,
                                   device=self.poses.device)
        if frame_end is None:
            frame_end = self.num_frames
        return (self.poses, self.patches, self.intrinsics, self.targets,
                self.weights, damping, self.src_frames, self.dst_frames,
                self.patch_ids, int(frame_begin), int(frame_end),
                int(iterations))


# --------------------------------------------------------------------------
# small float64 numpy geometry (independent of tests/oracle.py)

def quat_to_matrix(q: np.ndarray) -> np.ndarray:
    """(..., 4) quaternions x, y, z, w -> (..., 3, 3) rotation matrices.

    Standard formula without normalisation (for unit q it is the rotation).
    """
    x, y, z, w = (q[..., i] for i in range(4))
    R = np.empty(q.shape[:-1] + (3, 3))
    R[..., 0, 0] = 1 - 2 * (y * y + z * z)
    R[..., 0, 1] = 2 * (x * y - z * w)
    R[..., 0, 2] = 2 * (x * z + y * w)
    R[..., 1, 0] = 2 * (x * y + z * w)
    R[..., 1, 1] = 1 - 2 * (x * x + z * z)
    R[..., 1, 2] = 2 * (y * z - x * w)
    R[..., 2, 0] = 2 * (x * z - y * w)
    R[..., 2, 1] = 2 * (y * z + x * w)
    R[..., 2, 2] = 1 - 2 * (x * x + y * y)
    return R


def matrix_to_quat(R: np.ndarray) -> np.ndarray:
    """(..., 3, 3) rotation matrices -> (..., 4) unit quaternions x, y, z, w
    with w >= 0 (Shepperd's method, vectorised)."""
    R = np.asarray(R, dtype=np.float64)
    m = R.reshape(-1, 3, 3)
    tr = m[:, 0, 0] + m[:, 1, 1] + m[:, 2, 2]
    cand = np.stack([tr, m[:, 0, 0], m[:, 1, 1], m[:, 2, 2]], axis=1)
    best = np.argmax(cand, axis=1)
    q = np.empty((m.shape[0], 4))
    for b in range(4):
        sel = best == b
        if not sel.any():
            continue
        s = m[sel]
        if b == 0:
            r = np.sqrt(1 + tr[sel]) * 2
            q[sel] = np.stack([(s[:, 2, 1] - s[:, 1, 2]) / r,
                               (s[:, 0, 2] - s[:, 2, 0]) / r,
                               (s[:, 1, 0] - s[:, 0, 1]) / r, r / 4], 1)
        elif b == 1:
            r = np.sqrt(1 + s[:, 0, 0] - s[:, 1, 1] - s[:, 2, 2]) * 2
            q[sel] = np.stack([r / 4, (s[:, 0, 1] + s[:, 1, 0]) / r,
                               (s[:, 0, 2] + s[:, 2, 0]) / r,
                               (s[:, 2, 1] - s[:, 1, 2]) / r], 1)
        elif b == 2:
            r = np.sqrt(1 + s[:, 1, 1] - s[:, 0, 0] - s[:, 2, 2]) * 2
            q[sel] = np.stack([(s[:, 0, 1] + s[:, 1, 0]) / r, r / 4,
                               (s[:, 1, 2] + s[:, 2, 1]) / r,
                               (s[:, 0, 2] - s[:, 2, 0]) / r], 1)
        else:
            r = np.sqrt(1 + s[:, 2, 2] - s[:, 0, 0] - s[:, 1, 1]) * 2
            q[sel] = np.stack([(s[:, 0, 2] + s[:, 2, 0]) / r,
                               (s[:, 1, 2] + s[:, 2, 1]) / r, r / 4,
                               (s[:, 1, 0] - s[:, 0, 1]) / r], 1)
    q *= np.where(q[:, 3:] < 0, -1.0, 1.0)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    return q.reshape(R.shape[:-2] + (4,))


def _skew(v: np.ndarray) -> np.ndarray:
    S = np.zeros(v.shape[:-1] + (3, 3))
    S[..., 0, 1], S[..., 0, 2] = -v[..., 2], v[..., 1]
    S[..., 1, 0], S[..., 1, 2] = v[..., 2], -v[..., 0]
    S[..., 2, 0], S[..., 2, 1] = -v[..., 1], v[..., 0]
    return S


def _exp_so3(phi: np.ndarray) -> np.ndarray:
    """Rodrigues: (..., 3) axis-angle -> (..., 3, 3)."""
    th = np.linalg.norm(phi, axis=-1)[..., None, None]
    K = _skew(phi)
    small = th < 1e-8
    ths = np.where(small, 1.0, th)
    a = np.where(small, 1.0, np.sin(ths) / ths)
    b = np.where(small, 0.5, (1 - np.cos(ths)) / ths ** 2)
    return np.eye(3) + a * K + b * (K @ K)


def _project(poses: np.ndarray, Xw: np.ndarray):
    """Camera coordinates and pixels of world points Xw (n, 3) in poses (n, 7)."""
    R = quat_to_matrix(poses[:, 3:])
    Xc = np.einsum("nij,nj->ni", R, Xw) + poses[:, :3]
    z = Xc[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        uv = np.stack([FX * Xc[:, 0] / z + CX, FY * Xc[:, 1] / z + CY], 1)
    return Xc, uv


# --------------------------------------------------------------------------

def _trajectory(frames: int, rng: np.random.Generator) -> np.ndarray:
    """World->camera poses (F, 7) float64 of a forward-moving, weaving camera."""
    f = np.arange(frames, dtype=np.float64)
    ph = rng.uniform(0, 2 * math.pi, size=6)
    centre = np.stack([0.25 * np.sin(0.21 * f + ph[0]),
                       0.10 * np.sin(0.17 * f + ph[1]),
                       SPEED * f], 1)
    # gentle camera-to-world rotation: yaw, pitch, roll of a few degrees
    ang = np.stack([0.04 * np.sin(0.13 * f + ph[2]),     # pitch (about x)
                    0.08 * np.sin(0.11 * f + ph[3]),     # yaw (about y)
                    0.03 * np.sin(0.19 * f + ph[4])], 1)  # roll (about z)
    R_wc = _exp_so3(ang)
    R_cw = np.swapaxes(R_wc, 1, 2)
    t_cw = -np.einsum("fij,fj->fi", R_cw, centre)
    return np.concatenate([t_cw, matrix_to_quat(R_cw)], 1)


def make_scene(frames: int = 25, patches_per_frame: int = 96, radius: int = 6,
               patch_size: int = 3, noise: float = 0.0, seed: int = 0,
               device="cpu", include_host: bool = True,
               weights: str = "ones", size: str | None = None) -> Scene:
    """Generate a seeded scene (see the module docstring for layouts).

    Args:
      frames, patches_per_frame, radius: trajectory length, patches hosted
        per frame, and the observation window |dst - host| <= radius.
      patch_size: P (samples per side, 1 px spacing).
      noise: standard deviation of Gaussian pixel noise added to targets.
      seed: everything (trajectory, points, noise, weights) is a function of it.
      device: where the returned tensors live.
      include_host: whether the host frame observes its own patches.
      weights: "ones" or "random" (uniform in [0.5, 1.5)).
      size: optional name in :data:`SIZES` ("small", "typical", "large");
        its values override frames / patches_per_frame / radius.

    Typical sizes: small ~4,300 edges; typical ~25,000 edges, 2,400 patches;
    large ~110,000 edges, 9,600 patches.
    """
    if size is not None:
        cfg = SIZES[size]
        frames, patches_per_frame, radius = (cfg["frames"],
                                             cfg["patches_per_frame"],
                                             cfg["radius"])
    rng = np.random.default_rng(seed)
    P = int(patch_size)
    a = min(1, P - 1)                        # anchor sample index
    W, H = 2 * CX, 2 * CY

    poses64 = _trajectory(frames, rng)
    poses32 = poses64.astype(np.float32)
    posesq = poses32.astype(np.float64)      # what the module will see

    # patches: anchor pixel (whole patch inside the image), depth 2..10 m
    K = frames * patches_per_frame
    host = np.repeat(np.arange(frames), patches_per_frame)
    margin = P + 1.0
    px = rng.uniform(margin, W - margin, size=K)
    py = rng.uniform(margin, H - margin, size=K)
    depth = rng.uniform(2.0, 10.0, size=K)
    inv_depth = (1.0 / depth).astype(np.float32)

    offs = np.arange(P, dtype=np.float64) - a
    patches = np.empty((K, 3, P, P), dtype=np.float32)
    patches[:, 0] = (px[:, None, None] + offs[None, None, :])
    patches[:, 1] = (py[:, None, None] + offs[None, :, None])
    patches[:, 2] = inv_depth[:, None, None]

    # anchor points in world coordinates, from the stored float32 values
    ax = patches[:, 0, a, a].astype(np.float64)
    ay = patches[:, 1, a, a].astype(np.float64)
    d = patches[:, 2, a, a].astype(np.float64)
    ray = np.stack([(ax - CX) / FX, (ay - CY) / FY, np.ones(K)], 1)
    Xh = ray / d[:, None]                    # point in the host camera
    Rh = quat_to_matrix(posesq[host, 3:])
    Xw = np.einsum("nji,nj->ni", Rh, Xh - posesq[host, :3])   # R^T (x - t)

    # candidate observations: every frame within radius of the host
    o = np.arange(-radius, radius + 1)
    if not include_host:
        o = o[o != 0]
    pid = np.repeat(np.arange(K), len(o))
    dst = (host[:, None] + o[None, :]).reshape(-1)
    keep = (dst >= 0) & (dst < frames)
    pid, dst = pid[keep], dst[keep]
    Xc, uv = _project(posesq[dst], Xw[pid])
    z_ratio = Xc[:, 2] * d[pid]              # homogeneous Z of the assembly
    ok = ((z_ratio > MIN_Z_RATIO) & (uv[:, 0] >= 0) & (uv[:, 0] < W)
          & (uv[:, 1] >= 0) & (uv[:, 1] < H))
    pid, dst, uv = pid[ok], dst[ok], uv[ok]
    src = host[pid]
    # drop the edges of patches seen by no frame but their host (their
    # inverse depth would be unobservable); such patches are named by no edge
    seen = np.zeros(K, dtype=bool)
    seen[pid[dst != src]] = True
    pid, dst, uv, src = pid[seen[pid]], dst[seen[pid]], uv[seen[pid]], src[seen[pid]]

    E = len(pid)
    targets = uv + (noise * rng.standard_normal((E, 2)) if noise > 0 else 0.0)
    if weights == "ones":
        w = np.ones((E, 2))
    elif weights == "random":
        w = rng.uniform(0.5, 1.5, size=(E, 2))
    else:
        raise ValueError(f"weights must be 'ones' or 'random', not {weights!r}")

    f32 = dict(dtype=torch.float32, device=device)
    i64 = dict(dtype=torch.int64, device=device)
    poses_t = torch.tensor(poses32, **f32)
    patches_t = torch.tensor(patches, **f32)
    return Scene(
        poses=poses_t, patches=patches_t,
        intrinsics=torch.tensor([[FX, FY, CX, CY]], **f32),
        src_frames=torch.tensor(src, **i64),
        dst_frames=torch.tensor(dst, **i64),
        patch_ids=torch.tensor(pid, **i64),
        targets=torch.tensor(targets, **f32),
        weights=torch.tensor(w, **f32),
        gt_poses=poses_t.clone(), gt_patches=patches_t.clone(),
        points=torch.tensor(Xw, dtype=torch.float64, device=device),
        image_size=(W, H))


def perturb(scene: Scene, rot: float = 0.01, trans: float = 0.02,
            depth: float = 0.1, fixed: int = 1, seed: int = 1) -> Scene:
    """Return a copy of ``scene`` with perturbed poses and inverse depths.

    Poses of frames ``fixed`` .. F-1 are left-multiplied by Exp(xi) with
    xi = (N(0, trans^2) m per translation axis, N(0, rot^2) rad per rotation
    axis); frames below ``fixed`` keep their ground truth (use frame_begin =
    ``fixed``; fixed >= 2 also fixes the monocular scale).  The inverse depth
    of each patch named by an edge is multiplied by exp(N(0, depth^2))
    (uniformly over its P x P samples); patches named by no edge are kept.  ``gt_poses``,
    ``gt_patches``, targets, weights and edges are unchanged (cloned).
    Quaternions stay unit (w >= 0 is not enforced; sign follows the input).
    """
    out = scene.clone()
    rng = np.random.default_rng(seed)
    F, K = scene.num_frames, scene.num_patches
    p = scene.poses.detach().cpu().double().numpy()
    n = F - fixed
    if n > 0:
        tau = trans * rng.standard_normal((n, 3))
        phi = rot * rng.standard_normal((n, 3))
        dR = _exp_so3(phi)
        th = np.linalg.norm(phi, axis=1)[:, None, None]
        S = _skew(phi)
        ths = np.where(th < 1e-8, 1.0, th)
        V = (np.eye(3) + np.where(th < 1e-8, 0.5, (1 - np.cos(ths)) / ths ** 2) * S
             + np.where(th < 1e-8, 1 / 6, (ths - np.sin(ths)) / ths ** 3) * (S @ S))
        R = quat_to_matrix(p[fixed:, 3:])
        t = p[fixed:, :3]
        R1 = dR @ R
        t1 = np.einsum("nij,nj->ni", dR, t) + np.einsum("nij,nj->ni", V, tau)
        q1 = matrix_to_quat(R1)
        q1 *= np.where((q1 * p[fixed:, 3:]).sum(1, keepdims=True) < 0, -1.0, 1.0)
        p[fixed:, :3], p[fixed:, 3:] = t1, q1
    out.poses = torch.tensor(p, dtype=torch.float32, device=scene.poses.device)
    scale = np.exp(depth * rng.standard_normal(K)).astype(np.float32)
    scale = torch.tensor(scale, device=scene.patches.device)
    named = torch.zeros(K, dtype=torch.bool, device=scene.patches.device)
    named[scene.patch_ids] = True
    scale = torch.where(named, scale, torch.ones_like(scale))
    out.patches[:, 2] *= scale[:, None, None]
    return out
