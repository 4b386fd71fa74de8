"""The CUDA kernels against the CPU layer, one test per operator, and the kernels' ordering with
the solver's own operations under a stream of the caller's. The CUDA path here is tessvar on a
CUDA device, skipped without one; tests/emulated/test_emulated_agreement.py runs the same tests
with the emulated build's CUDA path on the host."""

from typing import NamedTuple

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb
from tests.oracle import gauss_newton_step_ref
from tests.test_forward import step_error, step_error_bound

NO_CUDA = "no CUDA device: tests/emulated runs these on the host"
needs_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason=NO_CUDA)


class CudaPath(NamedTuple):
    """A build whose tensors on `device` take the CUDA code path."""
    tessvar: object
    device: torch.device


@pytest.fixture
def cuda_path():
    """The real GPU; tests/emulated overrides this with the emulated build."""
    if not torch.cuda.is_available():
        pytest.skip(NO_CUDA)
    return CudaPath(tessvar, torch.device("cuda"))


def scene_on(device, seed=0):
    scene = perturb(make_scene(frames=10, patches_per_frame=32, radius=3, noise=0.5, seed=seed),
                    rot=0.01, trans=0.05, depth=0.1, fixed=1, seed=seed)
    return scene.to(device)


def inputs(scene):
    return scene.poses, scene.patches, scene.intrinsics, *scene.edges()


def test_reproject_is_bit_identical_on_cuda(cuda_path):
    """Device code is compiled without contraction (scripts/kernel_resources.py checks that no
    kernel has a fused multiply-add the source did not ask for), the emulation's host code with
    -ffp-contract=off: the same IEEE operations."""
    cpu, cuda = scene_on("cpu"), scene_on(cuda_path.device)
    got = cuda_path.tessvar.reproject(*inputs(cuda)).cpu()
    assert torch.equal(got, tessvar.reproject(*inputs(cpu)))


def test_neighbors_are_identical_on_cuda(cuda_path):
    cpu, cuda = scene_on("cpu"), scene_on(cuda_path.device)
    got = cuda_path.tessvar.neighbors(cuda.patch_ids, cuda.dst_frames)
    expected = tessvar.neighbors(cpu.patch_ids, cpu.dst_frames)
    # Each on the device of its keys.
    assert all(g.device == cuda.patch_ids.device and e.device.type == "cpu"
               and torch.equal(g.cpu(), e) for g, e in zip(got, expected))


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs two CUDA devices")
def test_neighbors_results_stay_on_the_keys_device_not_the_current_one():
    keys = torch.tensor([3, 9, 3, 9], device="cuda:1"), torch.tensor([0, 0, 1, 1], device="cuda:1")
    with torch.cuda.device(0):
        prev, nxt = tessvar.neighbors(*keys)
    assert prev.device == nxt.device == torch.device("cuda:1")
    assert prev.tolist() == [-1, -1, 0, 1] and nxt.tolist() == [2, 3, -1, -1]


def test_reproject_gradients_agree_on_cuda(cuda_path):
    """The per-edge shares are computed alike; only their atomic sums may round differently."""
    grads = []
    for build, device in ((tessvar, "cpu"), cuda_path):
        scene = scene_on(device)
        poses = scene.poses.clone().requires_grad_()
        patches = scene.patches.clone().requires_grad_()
        coords = build.reproject(poses, patches, *inputs(scene)[2:])
        coords.backward(torch.ones_like(coords))
        grads.append((poses.grad.cpu(), patches.grad.cpu()))
    for got, expected in zip(grads[1], grads[0]):
        # A sum of n shares reordered differs by at most about n roundings of the largest.
        torch.testing.assert_close(got, expected, rtol=1e-5, atol=1e-5 * expected.abs().max().item())


def test_forward_agrees_on_cuda_within_the_conditioning(cuda_path):
    """The CUDA path sums the normal equations atomically, in no fixed order. Each path's step
    lies within step_error_bound of the exact one (the dense-solve tests of forward, on both
    paths), so the two lie within twice that of each other."""
    before = scene_on("cpu")
    expected = gauss_newton_step_ref(before.poses, before.patches, before.intrinsics,
                                     before.targets, before.weights, 1e-4, *before.edges(), 1,
                                     before.num_frames)
    bound = 2 * step_error_bound(expected["normal"], 1e-4)
    steps = []
    for build, device in ((tessvar, "cpu"), cuda_path):
        scene = scene_on(device)
        build.forward(*scene.forward_args(1e-4, 1, None, 1))
        steps.append(scene.to("cpu"))
    got, want = steps[1], steps[0]
    assert step_error(before.poses, got.poses, want.poses.double()) < bound
    assert step_error(before.patches[:, 2], got.patches[:, 2], want.patches[:, 2].double()) < bound


def updates(stream=None):
    scene = scene_on("cuda")
    before = scene.poses.clone(), scene.patches.clone()
    with torch.cuda.stream(stream or torch.cuda.current_stream()):
        tessvar.forward(*scene.forward_args(1e-4, 1, None, 3))
    torch.cuda.synchronize()
    return scene.poses - before[0], scene.patches - before[1]


@needs_cuda
def test_forward_under_a_side_stream_matches_the_default_stream():
    """Kernels and tensor operations of a call run on the caller's stream, in order."""
    for got, expected in zip(updates(torch.cuda.Stream()), updates()):
        scale = expected.abs().max().item()
        assert (got - expected).abs().max().item() <= 1e-3 * scale
