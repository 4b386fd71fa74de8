"""Tests of the float64 oracle (tests/oracle.py) and the scene generator
(sim/scene.py) against independent checks: finite differences, the module's
worked examples and closed forms, and explicit 3-D point geometry.

Every comparison here is between float64 computations, so float64 rounding (1e-16 relative) is
far below each bound and no CPU or thread count moves a result near one. Where float32-rounded
inputs enter, the comment at the comparison says what sets its bound."""

import math
import time

import numpy as np
import pytest
import torch

from sim.scene import SIZES, make_scene, perturb
from tests import oracle as O

f64 = torch.float64


# --------------------------------------------------------------------------
# helpers: explicit 3-D geometry in numpy, independent of the oracle

def np_quat_to_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def axis_rotation(axis, angle):
    c, s = math.cos(angle), math.sin(angle)
    a, b = [(1, 2), (2, 0), (0, 1)][axis]
    R = np.eye(3)
    R[a, a], R[a, b], R[b, a], R[b, b] = c, -s, s, c
    return R


def project_point(Ri, ti, Rj, tj, px, py, d, K):
    """Sample -> 3-D point (x_n/d, y_n/d, 1/d) in camera i -> world ->
    camera j -> pixel.  Returns (u, v, Z_hom = d * z_j)."""
    fx, fy, cx, cy = K
    Pi = np.array([(px - cx) / fx, (py - cy) / fy, 1.0]) / d
    Pw = Ri.T @ (Pi - ti)
    Pj = Rj @ Pw + tj
    return fx * Pj[0] / Pj[2] + cx, fy * Pj[1] / Pj[2] + cy, d * Pj[2]


def random_unit_quats(n, gen):
    q = torch.randn(n, 4, generator=gen, dtype=f64)
    return q / q.norm(dim=1, keepdim=True)


def random_problem(seed=0, E=40, F=5, K=12, P=3):
    """Random but well-conditioned poses/patches/edges (all edges valid)."""
    gen = torch.Generator().manual_seed(seed)
    # cameras near the origin looking roughly along +z, modest rotations
    phi = 0.15 * torch.randn(F, 3, generator=gen, dtype=f64)
    R = O.exp_so3(phi)
    c = 0.3 * torch.randn(F, 3, generator=gen, dtype=f64)
    t = -(R @ c[..., None])[..., 0]
    poses = torch.cat([t, O.matrix_to_quat(R)], 1)
    K4 = torch.tensor([[200.0, 190.0, 100.0, 80.0]], dtype=f64)
    xy = torch.stack([60 + 80 * torch.rand(K, generator=gen, dtype=f64),
                      50 + 60 * torch.rand(K, generator=gen, dtype=f64)], 1)
    d = 0.1 + 0.3 * torch.rand(K, generator=gen, dtype=f64)
    off = torch.arange(P, dtype=f64) - 1
    patches = torch.empty(K, 3, P, P, dtype=f64)
    patches[:, 0] = xy[:, 0, None, None] + off[None, None, :]
    patches[:, 1] = xy[:, 1, None, None] + off[None, :, None]
    patches[:, 2] = d[:, None, None]
    src = torch.randint(0, F, (4 * E,), generator=gen)
    dst = torch.randint(0, F, (4 * E,), generator=gen)
    src[:3] = dst[:3]                                 # some src == dst edges
    ids = torch.randint(0, K, (4 * E,), generator=gen)
    pred = O.predict_ref(poses, patches, K4, torch.zeros(4 * E, 2), src, dst, ids)
    ok = pred["mask"] & (pred["coords"] > 2).all(1) & (pred["coords"][:, 0] < 198) \
        & (pred["coords"][:, 1] < 158)                # keep edges landing inside the image
    sel = ok.nonzero()[:E, 0]
    assert len(sel) == E
    src, dst, ids = src[sel], dst[sel], ids[sel]
    targets = pred["coords"][sel] + torch.randn(E, 2, generator=gen, dtype=f64)
    weights = 0.5 + torch.rand(E, 2, generator=gen, dtype=f64)
    return poses, patches, K4, targets, weights, src, dst, ids


# --------------------------------------------------------------------------
# geometry helpers of the oracle

def test_matrix_quat_round_trip():
    gen = torch.Generator().manual_seed(3)
    q = random_unit_quats(1000, gen)
    q = torch.where(q[:, 3:] < 0, -q, q)
    R = O.quat_to_matrix(q)
    assert torch.allclose(R @ R.transpose(1, 2), torch.eye(3, dtype=f64).expand(1000, 3, 3), atol=1e-12)
    assert torch.allclose(O.matrix_to_quat(R), q, atol=1e-12)
    # sign follows `like`
    assert torch.allclose(O.matrix_to_quat(R, like=-q), -q, atol=1e-12)
    # matrix formula equals the module's cross-product rotation
    v = torch.randn(1000, 3, generator=gen, dtype=f64)
    qv, w = q[:, :3], q[:, 3:]
    u = 2 * torch.cross(qv, v, dim=1)
    assert torch.allclose((R @ v[..., None])[..., 0], v + w * u + torch.cross(qv, u, dim=1), atol=1e-12)


def test_exp_se3_worked_cases():
    T = O.exp_se3(torch.tensor([1, 0, 0, 0, 0, math.pi / 2], dtype=f64))
    assert torch.allclose(T[:3, 3], torch.tensor([2 / math.pi, 2 / math.pi, 0], dtype=f64))
    q = O.matrix_to_quat(T[:3, :3])
    assert torch.allclose(q, torch.tensor([0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4)], dtype=f64))
    # left composition: (1,0,0) rotated by 90 deg about z becomes (0,1,0)
    pose = torch.tensor([[1.0, 0, 0, 0, 0, 0, 1]], dtype=f64)
    new = O.exp_se3(torch.tensor([0, 0, 0, 0, 0, math.pi / 2], dtype=f64)) @ O.pose_matrices(pose)
    assert torch.allclose(new[0, :3, 3], torch.tensor([0, 1.0, 0], dtype=f64), atol=1e-15)
    # small rotation: translation is tau exactly (as the module's expSE3), rotation ~ phi/2
    xi = torch.tensor([1000, -2000, 500, 5e-5, 0, 0], dtype=f64)
    T = O.exp_se3(xi)
    assert torch.equal(T[:3, 3], xi[:3])
    assert torch.allclose(O.matrix_to_quat(T[:3, :3]), torch.tensor([2.5e-5, 0, 0, 1], dtype=f64), atol=1e-12)
    assert not torch.equal(O.exp_se3(xi, small_angle_translation=False)[:3, 3], xi[:3])
    # zero is the identity; series and closed form agree across the switch
    assert torch.equal(O.exp_se3(torch.zeros(6, dtype=f64)), torch.eye(4, dtype=f64))
    phi = torch.tensor([[0.006, 0.007, -0.004]], dtype=f64)   # th^2 just below / above 1e-4
    for s in (0.99, 1.01):
        R = O.exp_so3(phi * s)
        ref = torch.tensor(_rodrigues(phi[0].numpy() * s))
        assert torch.allclose(R[0], ref, atol=1e-15)


def _rodrigues(phi):
    th = np.linalg.norm(phi)
    k = phi / th
    Kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(th) * Kx + (1 - math.cos(th)) * Kx @ Kx


# --------------------------------------------------------------------------
# reproject

def test_reproject_identity_rotation_formula():
    gen = torch.Generator().manual_seed(1)
    F, K, E, P = 4, 6, 20, 3
    poses = torch.zeros(F, 7, dtype=f64)
    poses[:, :3] = torch.randn(F, 3, generator=gen, dtype=f64)
    poses[:, 6] = 1
    patches = torch.rand(K, 3, P, P, generator=gen, dtype=f64)
    patches[:, :2] *= 200
    intr = torch.tensor([[210.0, 190.0, 100.0, 80.0], [1, 2, 3, 4]], dtype=f64)
    src = torch.randint(0, F, (E,), generator=gen)
    dst = torch.randint(0, F, (E,), generator=gen)
    ids = torch.randint(0, K, (E,), generator=gen)
    out = O.reproject_ref(poses, patches, intr, src, dst, ids)
    assert out.shape == (1, E, 2, P, P) and out.dtype == f64
    fx, fy, cx, cy = intr[0]
    t = (poses[dst, :3] - poses[src, :3])[:, :, None, None]       # t_ij
    s = patches[ids]
    xn, yn, d = (s[:, 0] - cx) / fx, (s[:, 1] - cy) / fy, s[:, 2]
    den = 1 + d * t[:, 2]
    ex = fx * (xn + d * t[:, 0]) / den + cx
    ey = fy * (yn + d * t[:, 1]) / den + cy
    assert torch.allclose(out[0, :, 0], ex, rtol=1e-12, atol=1e-9)
    assert torch.allclose(out[0, :, 1], ey, rtol=1e-12, atol=1e-9)
    # batch dimension and float32 inputs accepted; the float32 rounding of the inputs (relative
    # 6e-8) moves pixels by up to 0.05 here, on coordinates in the thousands near the camera
    # plane, which the default rtol of 1e-5 covers
    out2 = O.reproject_ref(poses[None].float(), patches[None].float(), intr.float(), src, dst, ids)
    assert torch.allclose(out2, out, atol=1e-3)


def test_reproject_explicit_points_and_edge_cases():
    poses, patches, K4, _, _, src, dst, ids = random_problem(seed=5)
    out = O.reproject_ref(poses, patches, K4, src, dst, ids)[0]
    Kn = K4[0].numpy()
    for e in range(len(src)):
        i, j, k = int(src[e]), int(dst[e]), int(ids[e])
        Ri, Rj = np_quat_to_matrix(poses[i, 3:].numpy()), np_quat_to_matrix(poses[j, 3:].numpy())
        for r in range(3):
            for c in range(3):
                u, v, _ = project_point(Ri, poses[i, :3].numpy(), Rj, poses[j, :3].numpy(),
                                        *patches[k, :, r, c].numpy(), Kn)
                assert abs(out[e, 0, r, c] - u) < 1e-9 and abs(out[e, 1, r, c] - v) < 1e-9
    # src == dst returns the patch's own pixels
    same = O.reproject_ref(poses, patches, K4, dst, dst, ids)[0]
    assert torch.allclose(same, patches[ids, :2], atol=1e-9)
    # inverse depth 0: only the rotation acts (translations irrelevant)
    p0 = patches.clone()
    p0[:, 2] = 0
    moved = poses.clone()
    moved[:, :3] += 5
    a = O.reproject_ref(poses, p0, K4, src, dst, ids)
    b = O.reproject_ref(moved, p0, K4, src, dst, ids)
    assert torch.isfinite(a).all() and torch.allclose(a, b, atol=1e-9)
    # P = 1 and E = 0
    assert O.reproject_ref(poses, patches[:, :, 1:2, 1:2], K4, src, dst, ids).shape == (1, len(src), 2, 1, 1)
    e0 = torch.zeros(0, dtype=torch.long)
    assert O.reproject_ref(poses, patches, K4, e0, e0, e0).shape == (1, 0, 2, 3, 3)


# --------------------------------------------------------------------------
# prediction, mask, Jacobians

def test_mask_rules():
    K4 = torch.tensor([[200.0, 190.0, 100.0, 80.0]], dtype=f64)
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0]], dtype=f64)
    # identity relative pose: prediction = the sample itself, Z = 1
    xs = torch.tensor([10.0, -63.9, -64.0, 263.9, 264.0, 50.0, 50.0, 50.0])
    ys = torch.tensor([10.0, 10.0, 10.0, 10.0, 10.0, 223.9, 224.0, 10.0])
    n = len(xs)
    patches = torch.zeros(n, 3, 3, 3, dtype=f64)
    patches[:, 0], patches[:, 1], patches[:, 2] = xs[:, None, None], ys[:, None, None], 0.5
    tg = torch.stack([xs, ys], 1).double()
    tg[-1, 0] += 128.0                       # residual exactly 128: masked
    z = torch.zeros(n, dtype=torch.long)
    ids = torch.arange(n)
    m = O.predict_ref(poses, patches, K4, tg, z, z, ids)["mask"]
    assert m.tolist() == [True, True, False, True, False, True, False, False]
    # Z <= 0.2 masked (Z = d * z_j = 1 + d * tz here), even with zero residual
    poses2 = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0], [0, 0, -1.6, 0, 0, 0, 1.0],
                           [0, 0, -1.59, 0, 0, 0, 1.0], [0, 0, -3.0, 0, 0, 0, 1.0]], dtype=f64)
    pc = torch.zeros(1, 3, 3, 3, dtype=f64)
    pc[:, 0], pc[:, 1], pc[:, 2] = 100.0, 80.0, 0.5        # at the principal point
    pr = O.predict_ref(poses2, pc, K4, torch.tensor([[100.0, 80.0]] * 3),
                       torch.tensor([0, 0, 0]), torch.tensor([1, 2, 3]), torch.tensor([0, 0, 0]))
    assert torch.allclose(pr["Z"], torch.tensor([0.2, 0.205, -0.5], dtype=f64))
    assert torch.allclose(pr["residual"], torch.zeros(3, 2, dtype=f64))
    assert pr["mask"].tolist() == [False, True, False]


def test_jacobians_vs_central_differences():
    poses, patches, K4, targets, _, src, dst, ids = random_problem(seed=2, E=25)
    Ji, Jj, Jz = O.jacobians_ref(poses, patches, K4, src, dst, ids)
    Kn = K4[0].numpy()
    h = 1e-6
    for e in range(len(src)):
        i, j, k = int(src[e]), int(dst[e]), int(ids[e])
        Ri, ti = np_quat_to_matrix(poses[i, 3:].numpy()), poses[i, :3].numpy()
        Rj, tj = np_quat_to_matrix(poses[j, 3:].numpy()), poses[j, :3].numpy()
        px, py, d = patches[k, :, 1, 1].numpy()

        def pred(Ri_, ti_, Rj_, tj_, d_):
            return np.array(project_point(Ri_, ti_, Rj_, tj_, px, py, d_, Kn)[:2])

        def left(R, t, n, s):        # Exp(s e_n) . (R, t), explicit
            if n < 3:
                dt = np.zeros(3)
                dt[n] = s
                return R, t + dt
            Q = axis_rotation(n - 3, s)
            return Q @ R, Q @ t

        for n in range(6):
            fd_i = (pred(*left(Ri, ti, n, h), Rj, tj, d) - pred(*left(Ri, ti, n, -h), Rj, tj, d)) / (2 * h)
            fd_j = (pred(Ri, ti, *left(Rj, tj, n, h), d) - pred(Ri, ti, *left(Rj, tj, n, -h), d)) / (2 * h)
            np.testing.assert_allclose(Ji[e, :, n].numpy(), fd_i, rtol=1e-6, atol=1e-5)
            np.testing.assert_allclose(Jj[e, :, n].numpy(), fd_j, rtol=1e-6, atol=1e-5)
        fd_z = (pred(Ri, ti, Rj, tj, d + h) - pred(Ri, ti, Rj, tj, d - h)) / (2 * h)
        np.testing.assert_allclose(Jz[e].numpy(), fd_z, rtol=1e-6, atol=1e-5)


def test_jacobians_match_closed_form():
    poses, patches, K4, targets, _, src, dst, ids = random_problem(seed=4, E=60)
    Ji, Jj, Jz = O.jacobians_ref(poses, patches, K4, src, dst, ids)
    pr = O.predict_ref(poses, patches, K4, targets, src, dst, ids)
    assert pr["mask"].all()
    fx, fy = K4[0, 0], K4[0, 1]
    X, Y, Z, W = pr["point"].unbind(1)
    zt = 1 / Z
    o = torch.zeros_like(X)
    jx = torch.stack([fx * W * zt, o, -fx * X * W * zt ** 2, -fx * X * Y * zt ** 2,
                      fx * (1 + X ** 2 * zt ** 2), -fx * Y * zt], 1)
    jy = torch.stack([o, fy * W * zt, -fy * Y * W * zt ** 2, -fy * (1 + Y ** 2 * zt ** 2),
                      fy * X * Y * zt ** 2, fy * X * zt], 1)
    assert torch.allclose(Jj[:, 0], jx, rtol=1e-10, atol=1e-8)
    assert torch.allclose(Jj[:, 1], jy, rtol=1e-10, atol=1e-8)
    # Ji = -Ad(T_ij)^T Jj, Ad = [[R, [t]x R], [0, R]]
    T = O.pose_matrices(poses)
    Tij = T[dst] @ torch.linalg.inv(T[src])
    R, t = Tij[:, :3, :3], Tij[:, :3, 3]
    Ad = torch.zeros(len(src), 6, 6, dtype=f64)
    Ad[:, :3, :3], Ad[:, 3:, 3:], Ad[:, :3, 3:] = R, R, O.skew(t) @ R
    assert torch.allclose(Ji, -(Ad.transpose(1, 2) @ Jj.transpose(1, 2)).transpose(1, 2), rtol=1e-10, atol=1e-8)
    jz = torch.stack([fx * (t[:, 0] * zt - X * t[:, 2] * zt ** 2),
                      fy * (t[:, 1] * zt - Y * t[:, 2] * zt ** 2)], 1)
    assert torch.allclose(Jz, jz, rtol=1e-10, atol=1e-8)


# --------------------------------------------------------------------------
# the worked example of the assembly

def worked_example():
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1.0], [0.5, 0, 0, 0, 0, 0, 1.0]])
    patches = torch.zeros(1, 3, 3, 3)
    patches[:, 0], patches[:, 1], patches[:, 2] = 100.0, 80.0, 0.4
    intr = torch.tensor([[200.0, 190.0, 100.0, 80.0]])
    targets = torch.tensor([[143.0, 78.0]])
    weights = torch.ones(1, 2)
    e = (torch.tensor([0]), torch.tensor([1]), torch.tensor([0]))
    return poses, patches, intr, targets, weights, e


def test_worked_example():
    poses, patches, intr, targets, weights, e = worked_example()
    pr = O.predict_ref(poses, patches, intr, targets, *e)
    assert torch.allclose(pr["point"][0], torch.tensor([0.2, 0, 1, 0.4], dtype=f64), atol=1e-7)
    assert torch.allclose(pr["coords"][0], torch.tensor([140.0, 80.0], dtype=f64), atol=1e-5)
    assert torch.allclose(pr["residual"][0], torch.tensor([3.0, -2.0], dtype=f64), atol=1e-5)
    assert pr["mask"].tolist() == [True]
    Ji, Jj, Jz = O.jacobians_ref(poses, patches, intr, *e)
    tol = dict(atol=1e-4, rtol=1e-6)       # inputs are float32 (0.4, 0.5)
    T = lambda *v: torch.tensor(v, dtype=f64)
    assert torch.allclose(Jj[0, 0], T(80, 0, -16, 0, 208, 0), **tol)
    assert torch.allclose(Ji[0, 0], T(-80, 0, 16, 0, -200, 0), **tol)
    assert torch.allclose(Jj[0, 1], T(0, 76, 0, -190, 0, 38), **tol)
    assert torch.allclose(Ji[0, 1], T(0, -76, 0, 190, 0, 0), **tol)
    assert torch.allclose(Jz[0], T(100, 0), **tol)
    ne = O.normal_equations_ref(poses, patches, intr, targets, weights, *e, 0, 2)
    assert ne.B.shape == (12, 12) and ne.G.shape == (12, 1)
    assert torch.allclose(ne.D, T(10000), **tol)
    assert torch.allclose(ne.u, T(300), **tol)
    assert torch.allclose(ne.v, T(-240, 152, 48, -380, -600, 0, 240, -152, -48, 380, 624, -76), **tol)
    assert torch.allclose(ne.G[:, 0], T(-8000, 0, 1600, 0, -20000, 0, 8000, 0, -1600, 0, 20800, 0), **tol)
    B = ne.B
    assert abs(B[4, 4] - 40000) < 1e-2 and abs(B[10, 10] - 43264) < 1e-2
    assert abs(B[0, 10] + 16640) < 1e-2 and abs(B[10, 0] + 16640) < 1e-2
    assert abs(B[3, 11] - 7220) < 1e-2 and B[5, 5] == 0
    assert torch.allclose(B, B.T)
    # frame 0 fixed: only frame 1's block, no cross block
    ne1 = O.normal_equations_ref(poses, patches, intr, targets, weights, *e, 1, 2)
    assert torch.allclose(ne1.B, B[6:, 6:]) and torch.allclose(ne1.v, ne.v[6:])
    assert torch.allclose(ne1.G, ne.G[6:]) and torch.allclose(ne1.D, ne.D)
    # both fixed: only the depth entries
    ne2 = O.normal_equations_ref(poses, patches, intr, targets, weights, *e, 2, 2)
    assert ne2.B.shape == (0, 0) and torch.allclose(ne2.D, ne.D) and torch.allclose(ne2.u, ne.u)
    # doubling weights doubles everything
    ne3 = O.normal_equations_ref(poses, patches, intr, targets, 2 * weights, *e, 0, 2)
    for a, b in zip(ne3[:5], ne[:5]):
        assert torch.allclose(a, 2 * b)


# --------------------------------------------------------------------------
# normal equations and Gauss-Newton

def test_normal_equations_equal_dense_JtWJ():
    poses, patches, K4, targets, weights, src, dst, ids = random_problem(seed=7, E=50, F=6)
    # mask some edges out: a far-off target and a NaN target
    targets = targets.clone()
    targets[5, 0] += 500
    targets[6, 1] = float("nan")
    fb, fe = 1, 6
    ne = O.normal_equations_ref(poses, patches, K4, targets, weights, src, dst, ids, fb, fe)
    assert ne.valid.sum() == len(src) - 2 and not ne.valid[5] and not ne.valid[6]
    Ji, Jj, Jz = O.jacobians_ref(poses, patches, K4, src, dst, ids)
    r = O.predict_ref(poses, patches, K4, targets, src, dst, ids)["residual"]
    active = torch.unique(ids)
    N, M = fe - fb, len(active)
    rows, res, w = [], [], []
    for e in range(len(src)):
        if e in (5, 6):
            continue
        for c in range(2):
            row = torch.zeros(6 * N + M, dtype=f64)
            for f, J in ((int(src[e]), Ji), (int(dst[e]), Jj)):
                if f >= fb:
                    row[6 * (f - fb): 6 * (f - fb) + 6] += J[e, c]
            row[6 * N + int((active == ids[e]).nonzero())] = Jz[e, c]
            rows.append(row)
            res.append(r[e, c])
            w.append(weights[e, c])
    J = torch.stack(rows)
    W = torch.tensor(w, dtype=f64)
    H = J.T @ (W[:, None] * J)
    g = J.T @ (W * torch.stack(res))
    n6 = 6 * N
    assert torch.allclose(ne.B, H[:n6, :n6], rtol=1e-10, atol=1e-6)
    assert torch.allclose(ne.G, H[:n6, n6:], rtol=1e-10, atol=1e-6)
    assert torch.allclose(ne.D, torch.diagonal(H[n6:, n6:]), rtol=1e-10, atol=1e-6)
    assert torch.allclose(H[n6:, n6:], torch.diag(ne.D), atol=1e-6)      # depth block diagonal
    assert torch.allclose(ne.v, g[:n6], rtol=1e-10, atol=1e-6)
    assert torch.allclose(ne.u, g[n6:], rtol=1e-10, atol=1e-6)
    assert torch.equal(ne.active, active)


def test_gauss_newton_step_equals_schur_equations():
    args = random_problem(seed=8, E=60, F=6, K=15)
    poses, patches, K4, targets, weights, src, dst, ids = args
    fb, fe = 1, 6
    damping = torch.rand(len(torch.unique(ids)), dtype=f64) + 0.1
    out = O.gauss_newton_step_ref(poses, patches, K4, targets, weights, damping, src, dst, ids, fb, fe)
    ne = out["normal"]
    Q = torch.diag(1 / (ne.D + damping))
    S = ne.B - ne.G @ Q @ ne.G.T
    S = S + torch.diag(1e-4 * torch.diagonal(S) + 1.0)
    dx = torch.linalg.solve(S, ne.v - ne.G @ Q @ ne.u)
    dz = Q @ (ne.u - ne.G.T @ dx)
    assert torch.allclose(out["pose_update"].reshape(-1), dx, rtol=1e-9, atol=1e-12)
    assert torch.allclose(out["depth_update"], dz, rtol=1e-9, atol=1e-12)
    # application: left retraction of window frames, others unchanged
    T = O.pose_matrices(poses)
    for f in range(poses.shape[0]):
        Tn = O.pose_matrices(out["poses"][f])
        exp = O.exp_se3(dx[6 * (f - fb): 6 * (f - fb) + 6]) @ T[f] if f >= fb else T[f]
        assert torch.allclose(Tn, exp, atol=1e-12)
        assert (out["poses"][f, 3:] * poses[f, 3:]).sum() > 0          # sign kept
    assert torch.equal(out["poses"][:fb], poses[:fb])
    d = patches[ne.active, 2, 0, 0] + dz
    assert torch.allclose(out["patches"][ne.active, 2], d.clamp(1e-4, 20)[:, None, None].expand(-1, 3, 3))
    inactive = torch.ones(patches.shape[0], dtype=torch.bool)
    inactive[ne.active] = False
    assert torch.equal(out["patches"][inactive], patches[inactive])
    assert torch.equal(out["patches"][:, :2], patches[:, :2])
    # no free frames: dz = u / (D + lambda)
    out0 = O.gauss_newton_step_ref(poses, patches, K4, targets, weights, 0.5, src, dst, ids, 6, 6)
    ne0 = out0["normal"]
    assert torch.allclose(out0["depth_update"], ne0.u / (ne0.D + 0.5))
    assert torch.equal(out0["poses"], poses) and out0["pose_update"].shape == (0, 6)
    # all edges on fixed frames with N > 0: poses unchanged
    z = torch.zeros_like(src)
    outf = O.gauss_newton_step_ref(poses, patches, K4, targets, weights, 0.5, z, z, ids, 1, 6)
    assert torch.equal(outf["pose_update"], torch.zeros(5, 6, dtype=f64))
    assert torch.allclose(outf["poses"], poses, atol=1e-15)


def test_depth_retraction_reset_and_floor():
    pt = torch.zeros(6, 3, 2, 2, dtype=f64)
    pt[:, 2] = torch.tensor([0.3, 19.5, 19.0, 5e-5, 0.5, 0.7])[:, None, None]
    pt[5, 2, 1, 1] = 9.0                            # only sample (0, 0) is read
    dz = torch.tensor([-0.1, 1.0, 1.0, 0.0, float("nan"), 0.1], dtype=f64)
    out = O._retract_depths(pt, torch.arange(6), dz)
    expect = torch.tensor([0.2, 1.0, 20.0, 1e-4, 1e-4, 0.8], dtype=f64)
    assert torch.allclose(out[:, 2], expect[:, None, None].expand(6, 2, 2))
    assert torch.equal(O._retract_depths(pt, torch.tensor([3]), torch.tensor([-3.0], dtype=f64))[3, 2],
                       torch.full((2, 2), 1e-4, dtype=f64))


def test_gauss_newton_converges_on_scene():
    sc = make_scene(size="small", seed=3)
    ps = perturb(sc, rot=0.01, trans=0.02, depth=0.1, fixed=2, seed=4)
    p, pt = O.gauss_newton_ref(ps.poses, ps.patches, ps.intrinsics, ps.targets, ps.weights,
                               1e-4, *ps.edges(), 2, sc.num_frames, 5)
    assert (ps.poses - sc.gt_poses).abs().max() > 1e-2
    # Converged from 1e-2 onto targets rounded to float32 (1.5e-5 px): measured 1.3e-7 for the
    # poses, 6e-7 for the inverse depths, 1.8e-5 px of residual; each bound has a margin >= 50.
    assert (p - sc.gt_poses.double()).abs().max() < 1e-5
    assert (pt[:, 2] - sc.gt_patches[:, 2].double()).abs().max() < 1e-4
    r = O.predict_ref(p, pt, sc.intrinsics, sc.targets, *sc.edges())["residual"]
    assert r.abs().max() < 1e-3


# --------------------------------------------------------------------------
# scene generator

@pytest.mark.parametrize("size,lo,hi,patches", [
    ("small", 3800, 4480, 640), ("typical", 23000, 27000, 2400),
    ("large", 100000, 120000, 9600)])
def test_scene_sizes(size, lo, hi, patches):
    t = time.perf_counter()
    sc = make_scene(size=size)
    assert time.perf_counter() - t < 2.0
    F = SIZES[size]["frames"]
    assert lo <= sc.num_edges <= hi
    assert sc.num_patches == patches and sc.poses.shape == (F, 7)
    assert len(torch.unique(sc.patch_ids)) >= 0.99 * patches
    src, dst, ids = sc.edges()
    assert (src == ids // SIZES[size]["patches_per_frame"]).all()        # host frame
    assert ((dst - src).abs() <= SIZES[size]["radius"]).all()
    assert (dst >= 0).all() and (dst < F).all()


def test_scene_layout_and_targets():
    sc = make_scene(frames=8, patches_per_frame=20, radius=3, seed=11)
    assert sc.poses.dtype == torch.float32 and sc.patches.shape == (160, 3, 3, 3)
    assert sc.intrinsics.shape == (1, 4) and sc.targets.shape == (sc.num_edges, 2)
    for a in sc.edges():
        assert a.dtype == torch.int64
    assert torch.allclose(sc.poses[:, 3:].norm(dim=1), torch.ones(8), atol=1e-6)
    assert torch.equal(sc.weights, torch.ones(sc.num_edges, 2))
    p = sc.patches
    assert torch.allclose(p[:, 0, :, 1:] - p[:, 0, :, :-1], torch.ones(1), atol=1e-4)
    assert torch.allclose(p[:, 1, 1:, :] - p[:, 1, :-1, :], torch.ones(1), atol=1e-4)
    assert (p[:, 2] == p[:, 2, :1, :1]).all()
    assert (p[:, 2] > 0.1 - 1e-6).all() and (p[:, 2] < 0.5 + 1e-6).all()     # depth 2..10 m
    # host included by default; excluded on request
    assert (sc.src_frames == sc.dst_frames).any()
    nh = make_scene(frames=8, patches_per_frame=20, radius=3, seed=11, include_host=False)
    assert not (nh.src_frames == nh.dst_frames).any()
    # noise-free targets are the reprojections of sample (1, 1); mask passes
    coords = O.reproject_ref(sc.poses, sc.patches, sc.intrinsics, *sc.edges())
    # targets are float32: half a rounding step at 320 px is 1.5e-5
    assert (coords[0, :, :, 1, 1] - sc.targets.double()).abs().max() < 1e-4
    pr = O.predict_ref(sc.poses, sc.patches, sc.intrinsics, sc.targets, *sc.edges())
    assert pr["mask"].all()
    W, H = sc.image_size
    assert (sc.targets[:, 0] >= 0).all() and (sc.targets[:, 0] < W).all()
    assert (sc.targets[:, 1] >= 0).all() and (sc.targets[:, 1] < H).all()
    # the world points are the ground truth behind the targets
    R = O.quat_to_matrix(sc.poses.double()[sc.dst_frames, 3:])
    Xc = (R @ sc.points[sc.patch_ids][..., None])[..., 0] + sc.poses.double()[sc.dst_frames, :3]
    assert (Xc[:, 2] > 0).all()
    uv = 200 * Xc[:, :2] / Xc[:, 2:] + torch.tensor([160.0, 120.0], dtype=f64)
    assert (uv - sc.targets.double()).abs().max() < 1e-4


def test_scene_seeding_noise_and_perturb():
    a = make_scene(size="small", seed=5)
    b = make_scene(size="small", seed=5)
    c = make_scene(size="small", seed=6)
    assert torch.equal(a.poses, b.poses) and torch.equal(a.targets, b.targets)
    assert not torch.equal(a.poses, c.poses)
    n = make_scene(size="small", seed=5, noise=1.0)
    assert torch.equal(n.src_frames, a.src_frames)
    std = (n.targets - a.targets).std().item()
    assert 0.9 < std < 1.1
    wr = make_scene(size="small", seed=5, weights="random").weights
    assert (wr >= 0.5).all() and (wr < 1.5).all() and wr.std() > 0.1
    p = perturb(a, rot=0.01, trans=0.02, depth=0.1, fixed=2, seed=1)
    assert torch.equal(p.poses[:2], a.poses[:2]) and not torch.equal(p.poses[2:], a.poses[2:])
    assert torch.equal(p.gt_poses, a.gt_poses) and torch.equal(p.gt_patches, a.gt_patches)
    assert torch.allclose(p.poses[:, 3:].norm(dim=1), torch.ones(a.num_frames), atol=1e-6)
    assert torch.equal(p.patches[:, :2], a.patches[:, :2])
    assert (p.patches[:, 2] == p.patches[:, 2, :1, :1]).all()
    assert torch.equal(perturb(a, seed=1).poses, perturb(a, seed=1).poses)
    assert not torch.equal(a.poses, p.poses)       # input not modified in place
    assert torch.equal(a.poses, b.poses)
    args = a.forward_args(damping=1e-4, frame_begin=1, iterations=2)
    assert len(args) == 12 and args[5].shape == (1,) and args[10] == a.num_frames
