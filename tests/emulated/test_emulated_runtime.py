"""The emulation itself: a real block barrier, atomic additions, a shuffled block order, and
misuse it reports."""

import pytest
import torch

from . import runtime


@pytest.mark.parametrize("blocks, threads", [(1, 1), (1, 256), (3, 100), (2, 1024)])
def test_barrier_makes_every_staged_value_visible(blocks, threads):
    got = runtime().neighbours_through_shared(blocks, threads, 0.5, True)
    index = torch.arange(blocks * threads)
    right = index - index % threads + (index + 1) % threads
    assert torch.equal(got, 0.5 + right.float())


def test_missing_barrier_reads_unstaged_values():
    runtime().neighbours_through_shared(1, 64, 1000.0, True)
    got = runtime().neighbours_through_shared(1, 64, 0.0, False)
    # Threads run last index first, so the last thread reads thread 0's value before thread 0
    # has staged it: the previous launch's. The others read values already staged.
    assert got[-1] == 1000.0
    assert torch.equal(got[:-1], torch.arange(1, 64).float())


@pytest.mark.parametrize("blocks, threads", [(1, 1), (4, 256), (7, 33)])
def test_atomic_additions_from_every_thread_all_land(blocks, threads):
    assert runtime().atomic_count(blocks, threads) == blocks * threads


def test_barrier_not_reached_by_every_thread_raises():
    with pytest.raises(RuntimeError, match="reached by 1 of 8 threads of block 0"):
        runtime().uneven_barrier(2, 8)
    assert runtime().atomic_count(2, 8) == 16  # and the next launch runs normally


@pytest.mark.parametrize("blocks, threads", [(0, 32), (1, 0), (1, 1025), (-1, 1), (2**31, 1)])
def test_launch_shape_limits(blocks, threads):
    with pytest.raises(ValueError, match="a launch shape needs"):
        runtime().set_launch_shape(blocks, threads)


@pytest.mark.parametrize("blocks", [2, 7, 256, 1000])
def test_shuffled_block_order_runs_every_block_once(blocks):
    assert torch.equal(runtime().blocks_in_order(blocks, 0), torch.arange(blocks))
    orders = [runtime().blocks_in_order(blocks, seed) for seed in (1, 2, 3)]
    for order in orders:
        assert torch.equal(order.sort().values, torch.arange(blocks))
    # Three seeds giving ascending order each, or the same order, would be no shuffle at all.
    assert any(not torch.equal(order, torch.arange(blocks)) for order in orders)
    assert blocks == 2 or not torch.equal(orders[0], orders[1])
