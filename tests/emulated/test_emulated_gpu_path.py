"""What the CUDA path promises beyond matching the CPU layer, checked on the emulated build: the
same bits under any launch shape and block order, the host waits per call, and results that no
global setting of the tensor library changes."""

import pytest
import torch

from . import module, runtime
from .test_emulated_kernels import scene  # noqa: F401  perturbed, noisy, edges shuffled

# (blocks, threads, block-order seed): the GPU launch; one thread for everything; few threads
# walking many items, in a shuffled block order; more blocks than most launches have items.
SHAPES = [(0, 0, 0), (1, 1, 0), (3, 64, 11), (7, 128, 12), (1000, 32, 13)]


def shaped(blocks, threads, seed):
    runtime().set_launch_shape(blocks, threads)
    runtime().set_block_order(seed)


@pytest.fixture
def default_shape():
    yield
    shaped(0, 0, 0)


def forward(scene, iterations, frame_begin=2):
    s = scene.clone()
    assert module().forward(*s.forward_args(1e-4, frame_begin, None, iterations)) == []
    return s


def reproject_gradients(scene):
    poses = scene.poses.clone().requires_grad_()
    patches = scene.patches.clone().requires_grad_()
    coords = module().reproject(poses, patches, scene.intrinsics, *scene.edges())
    weights = torch.linspace(-1, 1, coords.numel()).view_as(coords)
    return torch.autograd.grad((coords * weights).sum(), (poses, patches))


def test_forward_and_gradients_are_bit_identical_under_any_launch_shape(scene, default_shape):
    def results():
        return [forward(scene, iterations, frame_begin) for iterations in (1, 2)
                for frame_begin in (0, 2)], reproject_gradients(scene)
    reference, reference_grads = results()
    assert not torch.equal(reference[0].poses, scene.poses)
    differ = []
    for shape in SHAPES[1:]:
        shaped(*shape)
        got, grads = results()
        differ += [f"forward {n} under {shape}" for n, (a, b) in enumerate(zip(got, reference))
                   if not (torch.equal(a.poses, b.poses) and torch.equal(a.patches, b.patches))]
        differ += [f"gradient {n} under {shape}" for n, (a, b) in
                   enumerate(zip(grads, reference_grads)) if not torch.equal(a, b)]
    assert not differ, ", ".join(differ)


def synchronizations(call):
    before = runtime().host_synchronizations()
    call()
    return runtime().host_synchronizations() - before


# forward reads the index checks' values with the distinct-patch count, which sizes the buffers,
# before it launches anything, and the iterations' status once at the end, however many there
# are; reproject and its backward read the index checks' values.
@pytest.mark.parametrize("iterations, expected", [(0, 1), (1, 2), (4, 2)])
def test_forward_waits_for_the_device_at_most_twice_per_call(scene, iterations, expected):
    assert synchronizations(lambda: forward(scene, iterations)) == expected


def test_a_failed_call_waits_no_more_than_a_successful_one(scene):
    failing = scene.clone()
    failing.weights = -failing.weights
    before = runtime().host_synchronizations()
    with pytest.raises(torch.linalg.LinAlgError, match="iteration 1 of 3 could not factorise"):
        forward(failing, 3)
    assert runtime().host_synchronizations() - before == 2


def test_reproject_and_its_backward_wait_once_each(scene):
    args = (scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    assert synchronizations(lambda: module().reproject(*args)) == 1
    poses = scene.poses.clone().requires_grad_()
    coords = module().reproject(poses, *args[1:])
    assert synchronizations(lambda: coords.sum().backward()) == 1


def matmul_settings(name):
    """Sets a global setting of the tensor library; returns the call that restores it."""
    if name == "allow_tf32":
        before = torch.backends.cuda.matmul.allow_tf32
        torch.backends.cuda.matmul.allow_tf32 = True
        return lambda: setattr(torch.backends.cuda.matmul, "allow_tf32", before)
    if name in ("high", "medium"):
        before = torch.get_float32_matmul_precision()
        torch.set_float32_matmul_precision(name)
        return lambda: torch.set_float32_matmul_precision(before)
    assert name == "deterministic"
    before = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(True)
    return lambda: torch.use_deterministic_algorithms(before)


# TF32 products on a GPU and reduced-precision oneDNN products on a CPU would move the pose step
# by far more than a rounding; deterministic mode must neither refuse the call nor change it.
@pytest.mark.parametrize("setting", ["allow_tf32", "high", "medium", "deterministic"])
def test_global_settings_change_no_bit(scene, setting):
    plain = forward(scene, 2)
    def settings():
        return (torch.get_float32_matmul_precision(), torch.backends.cuda.matmul.allow_tf32,
                torch.are_deterministic_algorithms_enabled())
    restore = matmul_settings(setting)
    try:
        chosen = settings()
        changed = forward(scene, 2)
        assert settings() == chosen, "the call must leave the caller's settings as they were"
    finally:
        restore()
    assert torch.equal(changed.poses, plain.poses) and torch.equal(changed.patches, plain.patches)
