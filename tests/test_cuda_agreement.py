"""The CUDA kernels against the CPU layer, one test per operator, and the kernels' ordering with
the solver's own operations under a stream of the caller's. These need a CUDA device; without one
they are skipped, and tests/emulated checks the CUDA kernels on the host instead."""

import pytest
import torch

import tessvar
from sim.scene import make_scene, perturb

pytestmark = pytest.mark.skipif(
    not torch.cuda.is_available(),
    reason="no CUDA device: the CUDA kernels are checked on the host by tests/emulated")


def scene_on(device, seed=0):
    scene = perturb(make_scene(frames=10, patches_per_frame=32, radius=3, noise=0.5, seed=seed),
                    rot=0.01, trans=0.05, depth=0.1, fixed=1, seed=seed)
    return scene.to(device)


def inputs(scene):
    return scene.poses, scene.patches, scene.intrinsics, *scene.edges()


def test_reproject_is_bit_identical_on_cuda():
    """Device code is compiled without contraction (scripts/kernel_resources.py checks that no
    kernel has a fused multiply-add the source did not ask for): the same IEEE operations."""
    cpu, cuda = scene_on("cpu"), scene_on("cuda")
    assert torch.equal(tessvar.reproject(*inputs(cuda)).cpu(), tessvar.reproject(*inputs(cpu)))


def test_neighbors_are_identical_on_cuda():
    cpu, cuda = scene_on("cpu"), scene_on("cuda")
    got = tessvar.neighbors(cuda.patch_ids, cuda.dst_frames)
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


def test_reproject_gradients_agree_on_cuda():
    """The per-edge shares are computed alike; only their atomic sums may round differently."""
    grads = []
    for device in ("cpu", "cuda"):
        scene = scene_on(device)
        poses = scene.poses.clone().requires_grad_()
        patches = scene.patches.clone().requires_grad_()
        coords = tessvar.reproject(poses, patches, *inputs(scene)[2:])
        coords.backward(torch.ones_like(coords))
        grads.append((poses.grad.cpu(), patches.grad.cpu()))
    for got, expected in zip(grads[1], grads[0]):
        # A sum of n shares reordered differs by at most about n roundings of the largest.
        torch.testing.assert_close(got, expected, rtol=1e-5, atol=1e-5 * expected.abs().max().item())


def updates(device, stream=None):
    scene = scene_on(device)
    before = scene.poses.clone(), scene.patches.clone()
    if stream is None:
        tessvar.forward(*scene.forward_args(1e-4, 1, None, 3))
    else:
        with torch.cuda.stream(stream):
            tessvar.forward(*scene.forward_args(1e-4, 1, None, 3))
        stream.synchronize()
    return scene.poses - before[0], scene.patches - before[1]


def test_forward_agrees_on_cuda_within_rounding():
    """The GPU sums the normal equations atomically, in no fixed order: the updates agree to a
    small fraction of their size."""
    for got, expected in zip(updates("cuda"), updates("cpu")):
        scale = expected.abs().max().item()
        assert scale > 0
        assert (got.cpu() - expected).abs().max().item() <= 1e-3 * scale


def test_forward_under_a_side_stream_matches_the_default_stream():
    """Kernels and tensor operations of a call run on the caller's stream, in order."""
    side = torch.cuda.Stream()
    for got, expected in zip(updates("cuda", side), updates("cuda")):
        scale = expected.abs().max().item()
        assert (got - expected).abs().max().item() <= 1e-3 * scale
