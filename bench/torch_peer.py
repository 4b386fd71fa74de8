"""The same operations written with vectorised PyTorch, as a PyTorch user would write them.

Layouts and conventions are tessvar's: poses (F, 7) as tx, ty, tz, qx, qy, qz, qw mapping world to
camera; tangent vectors translation first; increments on the left, T <- Exp(xi) T; buffers hold
J^T W J and J^T W r with r = target - prediction.
"""

import torch


def quat_mul(a, b):
    """Hamilton product of (..., 4) quaternions stored x, y, z, w."""
    av, aw, bv, bw = a[..., :3], a[..., 3:], b[..., :3], b[..., 3:]
    vec = aw * bv + bw * av + torch.cross(av, bv, dim=-1)
    return torch.cat([vec, aw * bw - (av * bv).sum(-1, keepdim=True)], -1)


def conj(q):
    return torch.cat([-q[..., :3], q[..., 3:]], -1)


def rotate(q, v):
    """R(q) v for (..., 4) quaternions and (..., 3) vectors."""
    u = 2.0 * torch.cross(q[..., :3], v, dim=-1)
    return v + q[..., 3:] * u + torch.cross(q[..., :3], u, dim=-1)


def relative_poses(poses, src, dst):
    """T_dst T_src^-1 per edge: (t, q)."""
    ti, qi, tj, qj = poses[src, :3], poses[src, 3:], poses[dst, :3], poses[dst, 3:]
    q = quat_mul(qj, conj(qi))
    return tj - rotate(q, ti), q


def transfer(t, q, x, y, d, intrinsics):
    """Homogeneous transfer of pixel (x, y) with inverse depth d: (X, Y, Z) = R (xn, yn, 1) + d t."""
    fx, fy, cx, cy = intrinsics[0]
    ray = torch.stack([(x - cx) / fx, (y - cy) / fy, torch.ones_like(x)], -1)
    return rotate(q, ray) + d[..., None] * t


def reproject(poses, patches, intrinsics, src, dst, ids):
    """coords (1, E, 2, P, P), as tessvar.reproject."""
    poses, intrinsics = poses.view(-1, 7), intrinsics.view(-1, 4)
    P = patches.shape[3]
    patches = patches.view(-1, 3, P, P)
    t, q = relative_poses(poses, src, dst)
    samples = patches[ids]                                        # (E, 3, P, P)
    point = transfer(t[:, None, None], q[:, None, None], samples[:, 0], samples[:, 1],
                     samples[:, 2], intrinsics)                   # (E, P, P, 3)
    fx, fy, cx, cy = intrinsics[0]
    u = fx * (point[..., 0] / point[..., 2]) + cx
    v = fy * (point[..., 1] / point[..., 2]) + cy
    return torch.stack([u, v], 1)[None]


def neighbors(group_keys, order_keys):
    """[prev_edges, next_edges], as tessvar.neighbors: chains by group, ordered by order key."""
    by_order = torch.argsort(order_keys, stable=True)
    _, group = torch.unique(group_keys, return_inverse=True)
    chain = by_order[torch.argsort(group[by_order], stable=True)]
    same = group[chain[1:]] == group[chain[:-1]]
    none = torch.full_like(chain[1:], -1)
    prev_edges = torch.empty_like(chain)
    next_edges = torch.empty_like(chain)
    if chain.numel():
        prev_edges[chain] = torch.cat([none[:1], torch.where(same, chain[:-1], none)])
        next_edges[chain] = torch.cat([torch.where(same, chain[1:], none), none[:1]])
    return [prev_edges, next_edges]


def adjoint_transpose(t, q, J):
    """Ad(T)^T applied to (..., 6) rows: (R^T a, R^T b + R^T (a x t))."""
    qc = conj(q)
    a, b = J[..., :3], J[..., 3:]
    return torch.cat([rotate(qc, a), rotate(qc, b) + rotate(qc, torch.cross(a, t, dim=-1))], -1)


def linearize(poses, patches, intrinsics, targets, weights, src, dst, ids):
    """Per edge and component: Ji, Jj (E, 2, 6), Jz (E, 2), masked weights and residuals (E, 2)."""
    t, q = relative_poses(poses, src, dst)
    centre = patches[ids, :, 1, 1]
    d = centre[:, 2]
    X, Y, Z = transfer(t, q, centre[:, 0], centre[:, 1], d, intrinsics).unbind(-1)
    fx, fy, cx, cy = intrinsics[0]
    in_front = Z.double() > 0.2
    zeta = torch.where(in_front, 1.0 / Z.double(), 0.0).float()
    zeta2 = zeta * zeta
    u, v = fx * (X / Z) + cx, fy * (Y / Z) + cy
    r = targets - torch.stack([u, v], -1)
    valid = ((r.norm(dim=-1) < 128) & in_front & (u > -64) & (v > -64) & (u < 2 * cx + 64)
             & (v < 2 * cy + 64))
    zero = torch.zeros_like(X)
    Jx = torch.stack([fx * d * zeta, zero, -fx * X * d * zeta2, -fx * X * Y * zeta2,
                      fx * (1 + X * X * zeta2), -fx * Y * zeta], -1)
    Jy = torch.stack([zero, fy * d * zeta, -fy * Y * d * zeta2, -fy * (1 + Y * Y * zeta2),
                      fy * X * Y * zeta2, fy * X * zeta], -1)
    Jj = torch.stack([Jx, Jy], 1)
    Ji = -adjoint_transpose(t[:, None], q[:, None], Jj)
    Jz = torch.stack([fx * (t[:, 0] * zeta - X * t[:, 2] * zeta2),
                      fy * (t[:, 1] * zeta - Y * t[:, 2] * zeta2)], -1)
    keep = valid & torch.isfinite(torch.cat([Ji.flatten(1), Jj.flatten(1), Jz, r], 1)).all(1)
    w = torch.where(keep[:, None], weights, 0.0)
    r = torch.where(keep[:, None], r, 0.0)
    return Ji, Jj, Jz, w, r


def scatter_indices(src, dst, slot, frame_begin, N, M):
    """Flat buffer indices of every edge's entries, made once per call (the edges do not change).

    For side a (source "i" or destination "j"): the edges whose frame a is free, their pose rows
    (E', 6) and pose-depth entries (E', 6); for each pair of sides, the edges with both frames free
    and their pose-hessian entries (E'', 6, 6).
    """
    frame = {"i": src - frame_begin, "j": dst - frame_begin}
    rows = torch.arange(6)
    sides, pairs = {}, {}
    for a in "ij":
        free = frame[a] >= 0
        row = 6 * frame[a][free, None] + rows
        sides[a] = (free, row.flatten(), (row * M + slot[free, None]).flatten())
        for b in "ij":
            both = free & (frame[b] >= 0)
            index = ((6 * frame[a][both, None, None] + rows[:, None]) * (6 * N)
                     + 6 * frame[b][both, None, None] + rows)
            pairs[a, b] = (both, index.flatten())
    return sides, pairs


def normal_equations(Ji, Jj, Jz, w, r, slot, indices, N, M):
    """The five dense buffers (6N, 6N), (6N, M), (M), (6N), (M), filled with index_add_."""
    sides, pairs = indices
    J = {"i": Ji, "j": Jj}
    wJ = {a: w[..., None] * J[a] for a in "ij"}
    H = torch.zeros(6 * N * 6 * N)
    G = torch.zeros(6 * N * M)
    v = torch.zeros(6 * N)
    D = torch.zeros(M).index_add_(0, slot, (w * Jz * Jz).sum(1))
    u = torch.zeros(M).index_add_(0, slot, (w * r * Jz).sum(1))
    for a, (free, row, entry) in sides.items():
        v.index_add_(0, row, (wJ[a][free] * r[free, :, None]).sum(1).flatten())
        G.index_add_(0, entry, (wJ[a][free] * Jz[free, :, None]).sum(1).flatten())
    for (a, b), (both, index) in pairs.items():
        block = (wJ[a][both, :, :, None] * J[b][both, :, None, :]).sum(1)
        H.index_add_(0, index, block.flatten())
    return H.view(6 * N, 6 * N), G.view(6 * N, M), D, v, u


def solve(H, G, D, v, u, damping):
    """The Schur-complement step, the same operations in the same order as tessvar's solver."""
    N6, M = G.shape
    v, u = v.view(N6, 1), u.view(M, 1)
    Dinv = 1.0 / (D + damping).view(1, M)
    scaled = G * Dinv
    S = H - torch.matmul(scaled, G.transpose(0, 1))
    rhs = v - torch.matmul(scaled, u)
    S += torch.eye(N6) * (1e-4 * S + 1.0)
    L = torch.linalg.cholesky(S)
    dx = torch.cholesky_solve(rhs, L)
    dz = Dinv.transpose(0, 1) * (u - torch.matmul(G.transpose(0, 1), dx))
    return dx.view(-1, 6), dz.view(M)


def exp_se3(xi):
    """Exp of (N, 6) tangent vectors: (t, q) with t = V tau."""
    tau, phi = xi[:, :3], xi[:, 3:]
    theta = phi.norm(dim=1, keepdim=True)
    small = theta < 1e-4
    safe = torch.where(small, torch.ones_like(theta), theta)
    q = torch.cat([torch.where(small, 0.5 - theta ** 2 / 48, torch.sin(0.5 * safe) / safe) * phi,
                   torch.cos(0.5 * theta)], 1)
    a = torch.where(small, 0.0, (1 - torch.cos(safe)) / safe ** 2)
    b = torch.where(small, 0.0, (safe - torch.sin(safe)) / safe ** 3)
    c = torch.cross(phi, tau, dim=1)
    return tau + a * c + b * torch.cross(phi, c, dim=1), q


def forward(poses, patches, intrinsics, targets, weights, damping, src, dst, ids, frame_begin,
            frame_end, iterations):
    """Gauss-Newton iterations in place, as tessvar.forward (CPU tensors)."""
    P = patches.shape[3]
    poses, patches = poses.view(-1, 7), patches.view(-1, 3, P, P)
    intrinsics, targets, weights = intrinsics.view(-1, 4), targets.view(-1, 2), weights.view(-1, 2)
    active, slot = torch.unique(ids, sorted=True, return_inverse=True)
    N, M = frame_end - frame_begin, active.numel()
    indices = scatter_indices(src, dst, slot, frame_begin, N, M)
    for _ in range(iterations):
        terms = linearize(poses, patches, intrinsics, targets, weights, src, dst, ids)
        system = normal_equations(*terms, slot, indices, N, M)
        dx, dz = solve(*system, damping)
        dt, dq = exp_se3(dx)
        window = poses[frame_begin:frame_end]
        q = quat_mul(dq, window[:, 3:])
        window[:, :3] = rotate(dq, window[:, :3]) + dt
        window[:, 3:] = q
        depth = patches[active, 2, 0, 0] + dz
        depth = torch.where(depth > 20, 1.0, depth).nan_to_num(1e-4).clamp(min=1e-4)
        patches[active, 2] = depth[:, None, None].expand(-1, P, P)
    return []
