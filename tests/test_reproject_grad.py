"""Gradients of reproject with respect to poses and patches, against float64 autograd of an
independent projection written with rotation matrices; the module's other functions are not
differentiable and say so."""

import pytest
import torch

import tessvar
from sim.scene import make_scene
from tests.oracle import quat_to_matrix

# Float32 unit roundoff. Each gradient entry sums shares of edges and samples that each pass
# through some fifty roundings; relative to the sum of the shares' magnitudes the error is a
# small multiple of that count times the roundoff. The bound allows 2000 roundings' worth.
EPS32 = 2.0**-24
BOUND = 2000 * EPS32


def hamilton(a, b):
    """a ⊗ b for (..., 4) quaternions stored x, y, z, w."""
    av, aw, bv, bw = a[..., :3], a[..., 3:], b[..., :3], b[..., 3:]
    return torch.cat([aw * bv + bw * av + torch.cross(av, bv, dim=-1),
                      aw * bw - (av * bv).sum(-1, keepdim=True)], -1)


def projection(src_poses, dst_poses, patches, intrinsics):
    """Float64 coords (E, 2, P, P) of edges given by their own source pose, destination pose and
    patch (E, 7), (E, 7), (E, 3, P, P), so that autograd gives every edge's share of a gradient.

    The function is the one the module evaluates for any stored quaternion (unit or not):
    q_ij = q_j ⊗ conj(q_i), t_ij = t_j − R(q_ij)·t_i, with R the unnormalised quaternion matrix.
    """
    fx, fy, cx, cy = intrinsics.reshape(-1, 4)[0].unbind()
    Ti, Tj, s = src_poses, dst_poses, patches
    conj_qi = torch.cat([-Ti[:, 3:6], Ti[:, 6:]], -1)
    R = quat_to_matrix(hamilton(Tj[:, 3:], conj_qi))                    # (E, 3, 3)
    t = Tj[:, :3] - (R @ Ti[:, :3, None])[..., 0]                       # (E, 3)
    p = torch.stack([(s[:, 0] - cx) / fx, (s[:, 1] - cy) / fy, torch.ones_like(s[:, 0])], -1)
    X = torch.einsum("eab,erb->era", R, p.flatten(1, 2)) + s[:, 2].flatten(1)[..., None] * t[:, None]
    u = fx * X[..., 0] / X[..., 2] + cx
    v = fy * X[..., 1] / X[..., 2] + cy
    P = patches.shape[-1]
    return torch.stack([u, v], 1).reshape(-1, 2, P, P)


def reference_gradients(poses, patches, intrinsics, src, dst, ids, grad):
    """(grad_poses, grad_patches, scale_poses, scale_patches): the float64 gradients of
    Σ grad·coords and the sums of the magnitudes of the edges' shares."""
    shares = [poses.double()[src].clone().requires_grad_(),
              poses.double()[dst].clone().requires_grad_(),
              patches.double()[ids].clone().requires_grad_()]
    coords = projection(*shares, intrinsics.double())
    coords.backward(grad.double().reshape(coords.shape))
    g_src, g_dst, g_patch = (x.grad for x in shares)

    def total(values, index, rows, like):
        out = torch.zeros((rows,) + values.shape[1:], dtype=torch.float64)
        return out.index_add_(0, index, values).reshape(like.shape)

    F, K = poses.shape[0], patches.shape[0]
    grad_poses = total(g_src, src, F, poses) + total(g_dst, dst, F, poses)
    scale_poses = total(g_src.abs(), src, F, poses) + total(g_dst.abs(), dst, F, poses)
    return (grad_poses, total(g_patch, ids, K, patches), scale_poses,
            total(g_patch.abs(), ids, K, patches))


def relative_errors(poses, patches, intrinsics, src, dst, ids, seed=0):
    """Largest error of each module gradient relative to its reference's share magnitudes."""
    poses = poses.clone().requires_grad_()
    patches = patches.clone().requires_grad_()
    coords = tessvar.reproject(poses, patches, intrinsics, src, dst, ids)
    grad = torch.randn(coords.shape, generator=torch.Generator().manual_seed(seed))
    coords.backward(grad)
    ref_poses, ref_patches, scale_poses, scale_patches = reference_gradients(
        poses.detach(), patches.detach(), intrinsics, src, dst, ids, grad)
    errors = {}
    for name, got, ref, scale in [("poses", poses.grad, ref_poses, scale_poses),
                                  ("patches", patches.grad, ref_patches, scale_patches)]:
        assert got.dtype == torch.float32 and got.shape == ref.shape
        used = scale > 0
        errors[name] = ((got.double() - ref).abs()[used] / scale[used]).max().item()
        assert torch.all(got[~used] == 0)
    return errors


def scene_case(kind, seed):
    """Edges of a seeded scene, its poses and patches perturbed as `kind` asks."""
    scene = make_scene(frames=6, patches_per_frame=10, radius=2, noise=0.0, seed=seed)
    g = torch.Generator().manual_seed(seed)
    poses, patches = scene.poses.clone(), scene.patches.clone()
    if kind == "generic":
        poses[:, :3] += 0.1 * torch.randn(poses[:, :3].shape, generator=g)
        q = poses[:, 3:] + 0.05 * torch.randn(poses[:, 3:].shape, generator=g)
        poses[:, 3:] = q / q.norm(dim=1, keepdim=True)
    elif kind == "small-angle":
        # Rotations of a few microradians: every relative rotation is nearly the identity.
        phi = 1e-6 * torch.randn(poses[:, 3:6].shape, generator=g)
        poses[:, 3:] = torch.cat([phi / 2, torch.ones(len(poses), 1)], 1)
    elif kind == "near-zero-inverse-depth":
        # Points at or near infinity: the translation hardly moves them.
        patches[:, 2] = torch.rand(patches[:, 2].shape, generator=g) * 1e-6
        patches[::3, 2] = 0.0
    elif kind == "near-camera-plane":
        # Points that land close to the destination camera's plane, where 1/Z is large.
        poses[:, 2] += torch.linspace(0.0, 0.6, len(poses))
        patches[:, 2] = 1.0 + torch.rand(patches[:, 2].shape, generator=g)
    elif kind == "non-unit-quaternions":
        poses[:, 3:] *= 1.0 + 0.2 * torch.rand(len(poses), 1, generator=g)
    return poses, patches, scene.intrinsics, *scene.edges()


KINDS = ["generic", "small-angle", "near-zero-inverse-depth", "near-camera-plane",
         "non-unit-quaternions"]


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("kind", KINDS)
def test_gradients_match_float64_autograd(kind, seed):
    errors = relative_errors(*scene_case(kind, seed), seed=seed)
    assert errors["poses"] < BOUND and errors["patches"] < BOUND, errors


def test_reference_matches_float64_central_differences():
    """The reference itself, checked against central differences in float64."""
    poses, patches, intrinsics, src, dst, ids = scene_case("generic", 0)
    src, dst, ids = src[:20], dst[:20], ids[:20]

    def f(p, pa):
        return projection(p[src], p[dst], pa[ids], intrinsics.double())

    torch.autograd.gradcheck(f, (poses.double().requires_grad_(),
                                 patches.double().requires_grad_()), eps=1e-6, atol=1e-5)


def test_layouts_and_strides_give_the_same_gradients():
    """(1, F, 7) and (1, K, 3, P, P) inputs and a non-contiguous upstream gradient."""
    poses, patches, intrinsics, src, dst, ids = scene_case("generic", 1)
    results = []
    for batched in (False, True):
        p = (poses[None] if batched else poses).clone().requires_grad_()
        pa = (patches[None] if batched else patches).clone().requires_grad_()
        coords = tessvar.reproject(p, pa, intrinsics, src, dst, ids)
        grad = torch.randn(coords.shape[::-1], generator=torch.Generator().manual_seed(0))
        coords.backward(grad.permute(4, 3, 2, 1, 0))
        assert p.grad.shape == p.shape and pa.grad.shape == pa.shape
        results.append((p.grad.reshape(poses.shape), pa.grad.reshape(patches.shape)))
    assert all(torch.equal(a, b) for a, b in zip(*results))


def test_unobserved_frames_and_patches_get_zero_gradients():
    poses, patches, intrinsics, src, dst, ids = scene_case("generic", 0)
    keep = (src != 5) & (dst != 5)
    p, pa = poses.clone().requires_grad_(), patches.clone().requires_grad_()
    tessvar.reproject(p, pa, intrinsics, src[keep], dst[keep], ids[keep]).sum().backward()
    assert torch.all(p.grad[5] == 0)
    unobserved = torch.ones(len(patches), dtype=torch.bool)
    unobserved[ids[keep]] = False
    assert unobserved.any() and torch.all(pa.grad[unobserved] == 0)


def test_no_edges_give_zero_gradients():
    poses, patches, intrinsics, src, dst, ids = scene_case("generic", 0)
    p, pa = poses.clone().requires_grad_(), patches.clone().requires_grad_()
    coords = tessvar.reproject(p, pa, intrinsics, src[:0], dst[:0], ids[:0])
    coords.sum().backward()
    assert torch.all(p.grad == 0) and torch.all(pa.grad == 0)


def test_result_requires_grad_only_when_an_input_does():
    poses, patches, intrinsics, src, dst, ids = scene_case("generic", 0)
    assert not tessvar.reproject(poses, patches, intrinsics, src, dst, ids).requires_grad
    p = poses.clone().requires_grad_()
    assert tessvar.reproject(p, patches, intrinsics, src, dst, ids).requires_grad
    with torch.no_grad():
        assert not tessvar.reproject(p, patches, intrinsics, src, dst, ids).requires_grad


def test_intrinsics_are_not_differentiable():
    poses, patches, intrinsics, src, dst, ids = scene_case("generic", 0)
    k = intrinsics.clone().requires_grad_()
    coords = tessvar.reproject(poses, patches, k, src, dst, ids)
    with pytest.raises(RuntimeError, match="with respect to intrinsics is not implemented"):
        coords.sum().backward()


def test_forward_after_reproject_is_caught_by_the_version_counter():
    """forward updates poses in place; a backward through values saved before raises."""
    scene = make_scene(frames=6, patches_per_frame=10, radius=2, noise=0.5, seed=0)
    coords = tessvar.reproject(scene.poses, scene.patches.clone().requires_grad_(),
                               scene.intrinsics, *scene.edges())
    tessvar.forward(*scene.forward_args(1e-4, 1, None, 1))
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        coords.sum().backward()


def test_forward_is_not_differentiable():
    """When an input requires grad, the updated tensors carry a history that refuses backward."""
    scene = make_scene(frames=6, patches_per_frame=10, radius=2, noise=0.5, seed=0)
    args = list(scene.forward_args(1e-4, 1, None, 1))
    args[4] = scene.weights.clone().requires_grad_()
    tessvar.forward(*args)
    assert scene.poses.requires_grad and scene.patches.requires_grad
    with pytest.raises(RuntimeError, match="derivative for tessvar::forward is not implemented"):
        scene.poses.sum().backward()


def test_neighbors_results_do_not_require_grad():
    scene = make_scene(frames=6, patches_per_frame=10, radius=2, seed=0)
    assert not any(t.requires_grad for t in tessvar.neighbors(scene.patch_ids, scene.dst_frames))
