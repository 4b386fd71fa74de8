"""Independent float64 reference (oracle) for tessvar, from its conventions only.

Built with 3x3 rotation / 4x4 pose MATRICES and homogeneous points, and with
torch.autograd for the Jacobians -- deliberately not the quaternion
cross-product formulas the module uses -- so that it checks the C++
rather than re-typing it.

Conventions (the module's layouts and pose algebra):

* poses (F, 7) = tx, ty, tz, qx, qy, qz, qw, world -> camera:
  p_cam = R(q) p_world + t.  R(q) is the standard quaternion matrix formula
  *without* normalisation, which for any q equals the module's cross-product
  rotation v + w u + q_v x u (u = 2 q_v x v); the inverse rotation is R(q)^T
  (= R(conj q) for that formula), so poses are inverted as (R^T, -R^T t).
* A patch sample (x, y, d) of frame i is the 3-D point (x_n/d, y_n/d, 1/d)
  in camera i, x_n = (x - cx)/fx, y_n = (y - cy)/fy; it is carried as the
  homogeneous 4-vector (x_n, y_n, 1, d) (d = 0: a direction), mapped by
  T_i^-1 to the world and by T_j into camera j, giving (X, Y, Z, W) = the
  point in camera j scaled by d; u = fx X/Z + cx, v = fy Y/Z + cy.
* Tangent vectors xi = (tau, phi), translation first; increments act on the
  left, T <- Exp(xi) T, with Exp built by Rodrigues' formula.  Like the
  module's expSE3, the translation of Exp is V tau only when |phi| > 1e-4
  and tau itself otherwise (``exp_se3(..., small_angle_translation=False)`` gives
  the exact V tau always).

Inputs may be float32 or float64 tensors on any device, in the module's
layouts (leading size-1 dimensions are folded away, as the module's views
do).  Everything is computed in float64 on the CPU and returned as CPU
float64 (index tensors int64).

Caveats when comparing with the float32 module:
* the mask is evaluated in float64: edges within float32 rounding of a
  threshold (|r| = 128, Z = 0.2, u = -64, ...) may be classified differently;
* updated poses carry unit quaternions rebuilt from matrices, with the sign
  of the old quaternion (the module keeps the old quaternion's length);
* predict/jacobians/normal equations read sample (1, 1), so need P >= 2;
* gauss_newton_step_ref solves a dense (6N + M)^2 system: fine for the small
  and typical scenes, too heavy for the large one;
* public functions cap torch intra-op threads at MAX_THREADS while running.
"""

from __future__ import annotations

import functools
from typing import NamedTuple

import torch

__all__ = [
    "quat_to_matrix", "matrix_to_quat", "skew", "exp_so3", "exp_se3",
    "pose_matrices", "matrices_to_poses", "reproject_ref", "predict_ref",
    "jacobians_ref", "NormalEquations", "normal_equations_ref",
    "gauss_newton_step_ref", "gauss_newton_ref",
]

f64 = torch.float64
MIN_DEPTH = 0.2          # the assembly's validity mask: Z > 0.2
MAX_RESIDUAL = 128.0     # residual norm < 128
BORDER = 64.0            # u, v > -64 and u < 2cx + 64, v < 2cy + 64
DEPTH_RESET = 20.0       # the retraction's reset: d > 20 -> 1.0
DEPTH_FLOOR = 1e-4       # the retraction's floor: max(d, 1e-4), NaN -> 1e-4


# The oracle's tensors are small and batched; many intra-op threads only add
# contention (10x slower on a busy machine).  Public entry points therefore
# run with at most MAX_THREADS threads and restore the caller's setting.
MAX_THREADS = 4


def _few_threads(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        n = torch.get_num_threads()
        if n <= MAX_THREADS:
            return fn(*args, **kwargs)
        torch.set_num_threads(MAX_THREADS)
        try:
            return fn(*args, **kwargs)
        finally:
            torch.set_num_threads(n)
    return wrapper


# --------------------------------------------------------------------------
# matrix geometry

def _t(x) -> torch.Tensor:
    return torch.as_tensor(x).detach().to("cpu", f64)


def quat_to_matrix(q: torch.Tensor) -> torch.Tensor:
    """(..., 4) quaternions (x, y, z, w) -> (..., 3, 3) matrices (no
    normalisation; a rotation for unit q)."""
    x, y, z, w = q.unbind(-1)
    return torch.stack([
        1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
        2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
        2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y),
    ], -1).reshape(q.shape[:-1] + (3, 3))


def matrix_to_quat(R: torch.Tensor, like: torch.Tensor | None = None) -> torch.Tensor:
    """(..., 3, 3) rotation matrices -> (..., 4) unit quaternions (x, y, z, w).

    Sign: w >= 0, or, if ``like`` (..., 4) is given, the sign with a
    non-negative dot product with ``like`` (so the result is continuous with
    the quaternion it was updated from).
    """
    m = R.reshape(-1, 3, 3)
    # Shepperd: use the largest of 4w^2, 4x^2, 4y^2, 4z^2 as the pivot.
    sq = torch.stack([1 + m[:, 0, 0] + m[:, 1, 1] + m[:, 2, 2],
                      1 + m[:, 0, 0] - m[:, 1, 1] - m[:, 2, 2],
                      1 - m[:, 0, 0] + m[:, 1, 1] - m[:, 2, 2],
                      1 - m[:, 0, 0] - m[:, 1, 1] + m[:, 2, 2]], 1)
    k = sq.argmax(1)
    s = 2 * sq.gather(1, k[:, None]).clamp_min(0).sqrt()[:, 0]   # 4|pivot|
    a = m[:, 2, 1] - m[:, 1, 2]   # 4wx
    b = m[:, 0, 2] - m[:, 2, 0]   # 4wy
    c = m[:, 1, 0] - m[:, 0, 1]   # 4wz
    xy = m[:, 0, 1] + m[:, 1, 0]  # 4xy
    xz = m[:, 0, 2] + m[:, 2, 0]  # 4xz
    yz = m[:, 1, 2] + m[:, 2, 1]  # 4yz
    cand = torch.stack([
        torch.stack([a, b, c, s * s / 4], 1),        # pivot w: (4w*[x,y,z,w])
        torch.stack([s * s / 4, xy, xz, a], 1),      # pivot x
        torch.stack([xy, s * s / 4, yz, b], 1),      # pivot y
        torch.stack([xz, yz, s * s / 4, c], 1),      # pivot z
    ], 1)
    q = cand[torch.arange(m.shape[0]), k] / s[:, None]
    q = q / q.norm(dim=1, keepdim=True)
    ref = like.reshape(-1, 4).to(q) if like is not None else q.new_tensor([0, 0, 0, 1.0])
    q = torch.where(((q * ref).sum(-1, keepdim=True)) < 0, -q, q)
    return q.reshape(R.shape[:-2] + (4,))


def skew(v: torch.Tensor) -> torch.Tensor:
    """(..., 3) -> (..., 3, 3) cross-product matrix [v]x."""
    x, y, z = v.unbind(-1)
    o = torch.zeros_like(x)
    return torch.stack([o, -z, y, z, o, -x, -y, x, o], -1).reshape(v.shape[:-1] + (3, 3))


def _so3_coeffs(phi: torch.Tensor):
    """Rodrigues coefficients A = sin t/t, B = (1-cos t)/t^2, C = (t-sin t)/t^3
    (Taylor series for t^2 < 1e-4, so autograd is exact at phi = 0)."""
    th2 = (phi * phi).sum(-1)
    small = th2 < 1e-4
    th2s = torch.where(small, torch.ones_like(th2), th2)
    th = th2s.sqrt()
    A = torch.where(small, 1 - th2 / 6 + th2 * th2 / 120, th.sin() / th)
    B = torch.where(small, 0.5 - th2 / 24 + th2 * th2 / 720, (1 - th.cos()) / th2s)
    C = torch.where(small, 1 / 6 - th2 / 120 + th2 * th2 / 5040, (th - th.sin()) / (th2s * th))
    return th2, A, B, C


def exp_so3(phi: torch.Tensor) -> torch.Tensor:
    """(..., 3) axis-angle -> (..., 3, 3) rotation, R = I + A[phi]x + B[phi]x^2."""
    _, A, B, _ = _so3_coeffs(phi)
    K = skew(phi)
    I = torch.eye(3, dtype=phi.dtype)
    return I + A[..., None, None] * K + B[..., None, None] * (K @ K)


def exp_se3(xi: torch.Tensor, small_angle_translation: bool = True) -> torch.Tensor:
    """(..., 6) tangent (tau, phi) -> (..., 4, 4) pose matrix Exp(xi).

    Rotation exp_so3(phi); translation V tau, V = I + B[phi]x + C[phi]x^2.
    With ``small_angle_translation`` (default) the translation is tau itself when
    |phi| <= 1e-4, as the module's expSE3 does.
    """
    tau, phi = xi[..., :3], xi[..., 3:]
    th2, A, B, C = _so3_coeffs(phi)
    K = skew(phi)
    K2 = K @ K
    I = torch.eye(3, dtype=xi.dtype)
    R = I + A[..., None, None] * K + B[..., None, None] * K2
    V = I + B[..., None, None] * K + C[..., None, None] * K2
    t = (V @ tau[..., None])[..., 0]
    if small_angle_translation:
        t = torch.where((th2.detach().sqrt() > 1e-4)[..., None], t, tau)
    top = torch.cat([R, t[..., None]], -1)
    bottom = torch.tensor([0, 0, 0, 1.0], dtype=xi.dtype).expand(xi.shape[:-1] + (1, 4))
    return torch.cat([top, bottom], -2)


def pose_matrices(poses: torch.Tensor) -> torch.Tensor:
    """(..., 7) poses -> (..., 4, 4) world->camera matrices [[R(q), t], [0, 1]]."""
    p = _t(poses)
    R = quat_to_matrix(p[..., 3:])
    top = torch.cat([R, p[..., :3, None]], -1)
    bottom = torch.tensor([0, 0, 0, 1.0], dtype=p.dtype).expand(p.shape[:-1] + (1, 4))
    return torch.cat([top, bottom], -2)


def _inverse(T: torch.Tensor) -> torch.Tensor:
    """Rigid inverse [[R^T, -R^T t], [0, 1]] of (..., 4, 4)."""
    Rt = T[..., :3, :3].transpose(-1, -2)
    t = -(Rt @ T[..., :3, 3:])
    return torch.cat([torch.cat([Rt, t], -1), T[..., 3:, :]], -2)


def matrices_to_poses(T: torch.Tensor, like: torch.Tensor | None = None) -> torch.Tensor:
    """(..., 4, 4) -> (..., 7) poses; quaternion sign as in matrix_to_quat."""
    return torch.cat([T[..., :3, 3], matrix_to_quat(T[..., :3, :3], like)], -1)


# --------------------------------------------------------------------------
# transfer and projection

def _inputs(poses, patches, intrinsics):
    P = patches.shape[3]
    return (_t(poses).reshape(-1, 7), _t(patches).reshape(-1, 3, P, P),
            _t(intrinsics).reshape(-1, 4)[0])


def _transfer(Ti, Tj, x, y, d, K):
    """Homogeneous point of camera j (..., 4) and pixel (u, v) (..., 2).

    Ti, Tj (E, 4, 4) broadcast against the sample tensors x, y, d (E, ...).
    """
    fx, fy, cx, cy = K.unbind()
    h = torch.stack([(x - cx) / fx, (y - cy) / fy, torch.ones_like(x), d], -1)
    extra = h.dim() - 2                        # sample dims beyond E
    shape = Ti.shape[:1] + (1,) * extra + (4, 4)
    world = (_inverse(Ti).reshape(shape) @ h[..., None])      # camera i -> world
    Xh = (Tj.reshape(shape) @ world)[..., 0]                  # world -> camera j
    X, Y, Z = Xh[..., 0], Xh[..., 1], Xh[..., 2]
    uv = torch.stack([fx * (X / Z) + cx, fy * (Y / Z) + cy], -1)
    return Xh, uv


@_few_threads
def reproject_ref(poses, patches, intrinsics, src, dst, ids) -> torch.Tensor:
    """Reference of ``tessvar.reproject``.

    Args: poses (F, 7) or (1, F, 7); patches (K, 3, P, P) or (1, K, 3, P, P);
      intrinsics (C, 4), row 0 used; src, dst, ids (E,) int64.
    Returns: (1, E, 2, P, P) float64, [0, e, 0/1, r, c] = x/y pixel of sample
      (r, c) of patch ids[e] (frame src[e]) seen in frame dst[e]; no mask.
    """
    p, pt, K = _inputs(poses, patches, intrinsics)
    src, dst, ids = (torch.as_tensor(a).cpu().long() for a in (src, dst, ids))
    T = pose_matrices(p)
    s = pt[ids]                                   # (E, 3, P, P)
    _, uv = _transfer(T[src], T[dst], s[:, 0], s[:, 1], s[:, 2], K)
    return uv.permute(0, 3, 1, 2).unsqueeze(0)    # (1, E, 2, P, P)


def _anchor(pt):
    return pt[:, :, 1, 1]                         # sample (1, 1): (K, 3)


def _mask(uv, Z, r, K):
    fx, fy, cx, cy = K.unbind()
    return ((r.norm(dim=-1) < MAX_RESIDUAL) & (Z > MIN_DEPTH)
            & (uv[..., 0] > -BORDER) & (uv[..., 1] > -BORDER)
            & (uv[..., 0] < 2 * cx + BORDER) & (uv[..., 1] < 2 * cy + BORDER))


@_few_threads
def predict_ref(poses, patches, intrinsics, targets, src, dst, ids) -> dict:
    """Prediction of patch sample (1, 1) per edge and the assembly's validity mask.

    Args as reproject_ref, plus targets (E, 2) (target x, y in frame dst).
    Returns dict of float64 / bool CPU tensors:
      coords (E, 2) predicted u, v;  point (E, 4) homogeneous X, Y, Z, W
      (W = d; Z is the depth in camera j times d, the quantity the mask
      tests);  Z (E,);  residual (E, 2) = target - prediction;
      mask (E,) bool: |r| < 128, Z > 0.2, u, v > -64, u < 2cx + 64,
      v < 2cy + 64 (strict; evaluated in float64).
    """
    p, pt, K = _inputs(poses, patches, intrinsics)
    src, dst, ids = (torch.as_tensor(a).cpu().long() for a in (src, dst, ids))
    T = pose_matrices(p)
    a = _anchor(pt)[ids]
    Xh, uv = _transfer(T[src], T[dst], a[:, 0], a[:, 1], a[:, 2], K)
    r = _t(targets).reshape(-1, 2)[: len(src)] - uv
    return dict(coords=uv, point=Xh, Z=Xh[:, 2], residual=r,
                mask=_mask(uv, Xh[:, 2], r, K))


@_few_threads
def jacobians_ref(poses, patches, intrinsics, src, dst, ids):
    """Jacobians of the predicted (u, v) of sample (1, 1), by autograd.

    Each edge gets its own left increments T_i <- Exp(xi_i) T_i,
    T_j <- Exp(xi_j) T_j (xi = (tau, phi)) and d <- d + delta, differentiated
    at zero; so for an edge with src == dst, Ji and Jj are the two separate
    shares (their sum is the derivative w.r.t. that frame).
    Returns (Ji, Jj, Jz): (E, 2, 6), (E, 2, 6), (E, 2) float64; row 0 = u,
    row 1 = v.  Where Z > 0.2 these equal the module's closed-form Jacobians;
    where Z <= 0.2 they are the true derivative, not the module's zeta = 0
    values (such edges are masked out anyway).
    """
    p, pt, K = _inputs(poses, patches, intrinsics)
    src, dst, ids = (torch.as_tensor(a).cpu().long() for a in (src, dst, ids))
    E = len(src)
    T = pose_matrices(p)
    a = _anchor(pt)[ids]
    xi_i = torch.zeros(E, 6, dtype=f64, requires_grad=True)
    xi_j = torch.zeros(E, 6, dtype=f64, requires_grad=True)
    dd = torch.zeros(E, dtype=f64, requires_grad=True)
    with torch.enable_grad():
        Ti = exp_se3(xi_i) @ T[src]
        Tj = exp_se3(xi_j) @ T[dst]
        _, uv = _transfer(Ti, Tj, a[:, 0], a[:, 1], a[:, 2] + dd, K)
        rows = [torch.autograd.grad(uv[:, c].sum(), (xi_i, xi_j, dd),
                                    retain_graph=(c == 0)) for c in range(2)]
    Ji = torch.stack([g[0] for g in rows], 1)
    Jj = torch.stack([g[1] for g in rows], 1)
    Jz = torch.stack([g[2] for g in rows], 1)
    return Ji, Jj, Jz


# --------------------------------------------------------------------------
# normal equations and Gauss-Newton

class NormalEquations(NamedTuple):
    """Dense float64 normal equations (the assembly's buffers), N free frames, M
    active patches.  Row 6(f - frame_begin) + n <-> frame f, component n."""
    B: torch.Tensor        # (6N, 6N) pose_hessian
    G: torch.Tensor        # (6N, M) pose_depth_hessian
    D: torch.Tensor        # (M,) depth_hessian
    v: torch.Tensor        # (6N,) pose_rhs
    u: torch.Tensor        # (M,) depth_rhs
    active: torch.Tensor   # (M,) int64 ascending distinct patch ids
    slot: torch.Tensor     # (E,) int64 slot of each edge's patch
    valid: torch.Tensor    # (E,) bool: mask passed and everything finite


@_few_threads
def normal_equations_ref(poses, patches, intrinsics, targets, weights,
                         src, dst, ids, frame_begin: int, frame_end: int
                         ) -> NormalEquations:
    """J^T W J and J^T W r (r = target - prediction) restricted to the free
    unknowns: frames frame_begin .. frame_end-1 and the active patches in
    ascending patch-id order.  W = weights times the assembly's validity mask; edges
    failing the mask or with any non-finite prediction, residual or Jacobian
    contribute nothing.  Frames below frame_begin are fixed (no rows); every
    frame named by an edge must be below frame_end (asserted).
    """
    fb, fe = int(frame_begin), int(frame_end)
    src, dst, ids = (torch.as_tensor(a).cpu().long() for a in (src, dst, ids))
    assert fe >= fb and (len(src) == 0 or max(src.max(), dst.max()) < fe), \
        "edges must only name frames below frame_end"
    pred = predict_ref(poses, patches, intrinsics, targets, src, dst, ids)
    Ji, Jj, Jz = jacobians_ref(poses, patches, intrinsics, src, dst, ids)
    E = len(src)
    r = pred["residual"]
    valid = (pred["mask"] & r.isfinite().all(1) & Ji.isfinite().all(2).all(1)
             & Jj.isfinite().all(2).all(1) & Jz.isfinite().all(1))
    keep = valid[:, None]
    w = torch.where(keep, _t(weights).reshape(-1, 2)[:E], 0.0)
    r = torch.where(keep, r, 0.0)
    Ji = torch.where(keep[..., None], Ji, 0.0)
    Jj = torch.where(keep[..., None], Jj, 0.0)
    Jz = torch.where(keep, Jz, 0.0)

    active, slot = torch.unique(ids, sorted=True, return_inverse=True)
    N, M = fe - fb, len(active)
    B = torch.zeros(N, N, 6, 6, dtype=f64)
    G = torch.zeros(N, M, 6, dtype=f64)
    v = torch.zeros(N, 6, dtype=f64)
    sides = [(src - fb, Ji), (dst - fb, Jj)]
    for a, Ja in sides:
        fa = a >= 0
        v.index_add_(0, a[fa], torch.einsum("ec,ec,ecn->en", w, r, Ja)[fa])
        G.index_put_((a[fa], slot[fa]),
                     torch.einsum("ec,ec,ecn->en", w, Jz, Ja)[fa], accumulate=True)
        for b, Jb in sides:
            fab = fa & (b >= 0)
            B.index_put_((a[fab], b[fab]),
                         torch.einsum("ec,ecn,ecm->enm", w, Ja, Jb)[fab],
                         accumulate=True)
    D = torch.zeros(M, dtype=f64).index_add_(0, slot, (w * Jz * Jz).sum(1))
    u = torch.zeros(M, dtype=f64).index_add_(0, slot, (w * r * Jz).sum(1))
    return NormalEquations(B=B.permute(0, 2, 1, 3).reshape(6 * N, 6 * N),
                           G=G.permute(0, 2, 1).reshape(6 * N, M),
                           D=D, v=v.reshape(6 * N), u=u,
                           active=active, slot=slot, valid=valid)


def _retract_depths(pt, active, dz):
    """Depth retraction: d = sample(0,0) + dz; >20 -> 1.0; max(d, 1e-4), NaN -> 1e-4;
    written to all P x P samples of channel 2 of each active patch."""
    d = pt[active, 2, 0, 0] + dz
    d = torch.where(d > DEPTH_RESET, torch.ones_like(d), d)
    d = torch.where(d.isnan() | (d < DEPTH_FLOOR), torch.full_like(d, DEPTH_FLOOR), d)
    out = pt.clone()
    out[active, 2] = d[:, None, None]
    return out


@_few_threads
def gauss_newton_step_ref(poses, patches, intrinsics, targets, weights, damping,
                          src, dst, ids, frame_begin: int, frame_end: int) -> dict:
    """One Gauss-Newton iteration of ``tessvar.forward`` (Schur solve and retraction).

    Solves the WHOLE system [[B', G], [G^T, diag(D + lambda)]] (dx, dz) = (v, u)
    by a dense float64 solve, where B' = B + diag(1e-4 S_ii + 1) with
    S = B - G diag(1/(D + lambda)) G^T, so that the Schur complement of the
    system is the module's regularised reduced matrix S + diag(1e-4 S_ii + 1).
    frame_begin == frame_end: no pose system, dz = u / (D + lambda).
    damping: float or tensor of length 1 or M (entry s <-> active[s]).
    A patch with D + lambda = 0 makes the system singular (use lambda > 0).
    Dense cost: (6N + M)^2 -- meant for small/typical scenes.

    Returns dict (CPU float64 unless noted):
      poses (input shape, 7): frames in the window <- Exp(dx_k) T (matrices,
        back to a unit quaternion with the sign of the old one), others copied;
      patches (input shape): channel 2 of active patches updated (the retraction's
        reset and floor);
      pose_update (N, 6); depth_update (M,); active (M,) int64;
      normal (NormalEquations at the linearisation point).
    """
    fb, fe = int(frame_begin), int(frame_end)
    ne = normal_equations_ref(poses, patches, intrinsics, targets, weights,
                              src, dst, ids, fb, fe)
    M, N = len(ne.active), fe - fb
    lam = _t(damping).reshape(-1).expand(M) if M else torch.zeros(0, dtype=f64)
    Dl = ne.D + lam
    if N == 0:
        dx = torch.zeros(0, 6, dtype=f64)
        dz = ne.u / Dl
    else:
        S = ne.B - (ne.G / Dl) @ ne.G.T
        Bp = ne.B + torch.diag(1e-4 * torch.diagonal(S) + 1.0)
        A = torch.cat([torch.cat([Bp, ne.G], 1),
                       torch.cat([ne.G.T, torch.diag(Dl)], 1)], 0)
        sol = torch.linalg.solve(A, torch.cat([ne.v, ne.u]))
        dx, dz = sol[: 6 * N].reshape(N, 6), sol[6 * N:]

    p, pt, _ = _inputs(poses, patches, intrinsics)
    new_p = p.clone()
    if N:
        T = pose_matrices(p[fb:fe])
        new_p[fb:fe] = matrices_to_poses(exp_se3(dx) @ T, like=p[fb:fe, 3:])
    new_pt = _retract_depths(pt, ne.active, dz)
    return dict(poses=new_p.reshape(poses.shape), patches=new_pt.reshape(patches.shape),
                pose_update=dx, depth_update=dz, active=ne.active, normal=ne)


@_few_threads
def gauss_newton_ref(poses, patches, intrinsics, targets, weights, damping,
                     src, dst, ids, frame_begin: int, frame_end: int,
                     iterations: int):
    """``iterations`` successive gauss_newton_step_ref calls (forward's
    argument order).  Returns (poses, patches) float64 in the input shapes;
    iterations <= 0 returns float64 copies of the inputs."""
    p, pt = _t(poses).reshape(poses.shape), _t(patches).reshape(patches.shape)
    for _ in range(int(iterations)):
        out = gauss_newton_step_ref(p, pt, intrinsics, targets, weights, damping,
                                    src, dst, ids, frame_begin, frame_end)
        p, pt = out["poses"], out["patches"]
    return p, pt
