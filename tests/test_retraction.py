"""The two retractions, applied directly to poses and patches."""

import math

import pytest
import torch

from tests import probe
from tests.oracle import exp_se3, matrices_to_poses, pose_matrices


def retract_depths(device, depths, increments, samples=None):
    """One patch per depth; returns channel 2 of every patch after the retraction."""
    patches = torch.rand(len(depths), 3, 3, 3, generator=torch.Generator().manual_seed(0))
    patches[:, 2] = torch.tensor(depths)[:, None, None] if samples is None else samples
    before, patches = patches.clone(), patches.to(device)
    active = torch.arange(len(depths), device=device)
    probe.load().retract_patches(active, patches,
                                 torch.tensor(increments, dtype=torch.float32, device=device))
    patches = patches.cpu()
    assert torch.equal(patches[:, :2], before[:, :2])  # pixel channels untouched
    return patches[:, 2]


@pytest.mark.parametrize(
    "depth, increment, expected",
    [
        (0.3, -0.1, torch.tensor(0.3, dtype=torch.float32) + torch.tensor(-0.1)),
        (19.5, 1.0, 1.0),  # above 20: reset, not clamped
        (19.0, 1.0, 20.0),  # exactly 20 stays
        (5e-5, 0.0, 1e-4),
        (0.5, -2.0, 1e-4),
        (0.5, float("nan"), 1e-4),
        (0.5, float("inf"), 1.0),
        (0.5, float("-inf"), 1e-4),
    ],
    ids=["plain", "reset", "twenty", "floor", "negative", "nan", "inf", "minus-inf"],
)
def test_depth_update_rules(device, depth, increment, expected):
    result = retract_depths(device, [depth], [increment])
    assert torch.equal(result, torch.full((1, 3, 3), float(expected), dtype=torch.float32))


def test_uneven_samples_become_sample_zero_plus_increment(device):
    samples = torch.arange(9, dtype=torch.float32).reshape(1, 3, 3) + 2.0
    result = retract_depths(device, [0.0], [0.25], samples)
    assert torch.equal(result, torch.full((1, 3, 3), 2.25))


def test_only_listed_patches_change(device):
    patches = torch.rand(5, 3, 2, 2, generator=torch.Generator().manual_seed(1)) + 0.5
    before, on_device = patches.clone(), patches.to(device)
    probe.load().retract_patches(torch.tensor([3, 1], device=device), on_device,
                                 torch.tensor([0.5, -0.25], device=device))
    patches = on_device.cpu()
    for k in (0, 2, 4):
        assert torch.equal(patches[k], before[k])
    assert torch.equal(patches[3, 2], torch.full((2, 2), before[3, 2, 0, 0].item() + 0.5))
    assert torch.equal(patches[1, 2], torch.full((2, 2), before[1, 2, 0, 0].item() - 0.25))


def random_poses(count, seed, scale=1.0):
    g = torch.Generator().manual_seed(seed)
    q = torch.randn(count, 4, generator=g)
    return torch.cat([torch.randn(count, 3, generator=g), scale * q / q.norm(dim=1, keepdim=True)],
                     1)


def test_poses_compose_increments_on_the_left(device):
    before = random_poses(6, 0)
    poses = before.to(device, copy=True)
    xi = 0.3 * torch.randn(3, 6, generator=torch.Generator().manual_seed(2))
    probe.load().retract_poses(2, 5, poses, xi.to(device))
    poses = poses.cpu()
    assert torch.equal(poses[:2], before[:2]) and torch.equal(poses[5:], before[5:])
    expected = matrices_to_poses(exp_se3(xi.double()) @ pose_matrices(before[2:5].double()),
                                 like=before[2:5, 3:].double())
    # Measured spread: unit-scale poses and increments, a few float32 roundings of values below 3
    # (the sines and cosines are the accurate ones); the error here is 0.05 of the bound and at
    # most 0.09 over 50 seeds, a margin of 10 for other rounding of the same operations.
    torch.testing.assert_close(poses[2:5].double(), expected, rtol=0, atol=2e-6)


def test_zero_increment_keeps_poses_bit_for_bit_and_length_is_kept(device):
    poses = random_poses(4, 3, scale=2.0).to(device)  # quaternions of length 2
    before = poses.clone()
    probe.load().retract_poses(0, 4, poses, torch.zeros(4, 6, device=device))
    assert torch.equal(poses, before)
    probe.load().retract_poses(0, 4, poses, torch.full((4, 6), 0.2, device=device))
    assert poses[:, 3:].norm(dim=1).tolist() == pytest.approx([2.0] * 4, rel=1e-6)


def test_no_frames_and_no_patches_do_nothing(device):
    poses = random_poses(3, 4).to(device)
    before = poses.clone()
    probe.load().retract_poses(2, 2, poses, torch.zeros(0, 6, device=device))
    patches = torch.rand(2, 3, 3, 3, device=device)
    patches_before = patches.clone()
    probe.load().retract_patches(torch.zeros(0, dtype=torch.int64, device=device), patches,
                                 torch.zeros(0, device=device))
    assert torch.equal(poses, before) and torch.equal(patches, patches_before)
