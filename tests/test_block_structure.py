"""The stored blocks of the CPU layer's reduced pose system and its factor: exactly the blocks that
a dense symbolic elimination of the frame graph finds nonzero, whatever the frames' order; and the
stable counting sort that groups the edges and blocks, whatever its chunks and threads."""

import pytest
import torch

from sim.scene import make_scene
from tests import probe


def filled_pattern(src, dst, slot, frame_begin, frames):
    """Upper block triangle of the factor of B − G·Q·Gᵀ, by eliminating the free frames of a
    dense boolean matrix one by one: each joins every two of its later neighbours."""
    nonzero = torch.eye(frames, dtype=torch.bool)
    I, J = src - frame_begin, dst - frame_begin
    free = (I >= 0) & (J >= 0)
    nonzero[I[free], J[free]] = nonzero[J[free], I[free]] = True
    for s in slot.unique():
        sides = torch.cat([I[slot == s], J[slot == s]])
        sides = sides[sides >= 0].unique()
        nonzero[sides.unsqueeze(1), sides.unsqueeze(0)] = True
    for k in range(frames):
        later = k + 1 + torch.nonzero(nonzero[k, k + 1:]).flatten()
        nonzero[later.unsqueeze(1), later.unsqueeze(0)] = True
    return torch.triu(nonzero)


def renumbered(src, dst, frame_begin, frames, seed):
    """The free frames in a random order: a band becomes a scattered pattern that fills in."""
    order = torch.randperm(frames, generator=torch.Generator().manual_seed(seed))

    def moved(f):
        return torch.where(f >= frame_begin, frame_begin + order[(f - frame_begin).clamp(0)], f)

    return moved(src), moved(dst)


def scene_edges(frames, radius, fixed, seed, shuffled):
    scene = make_scene(frames=frames, patches_per_frame=6, radius=radius, noise=0.5, seed=seed)
    src, dst, ids = scene.edges()
    if shuffled:
        src, dst = renumbered(src, dst, fixed, frames - fixed, seed)
    return src, dst, ids, fixed, frames - fixed


def hand_made():
    """Edges within one frame, between fixed frames only, a frame no edge names, and a patch seen
    from fixed frames only."""
    src = torch.tensor([0, 1, 3, 3, 6, 0, 2])
    dst = torch.tensor([1, 0, 3, 7, 4, 1, 6])
    ids = torch.tensor([5, 5, 2, 2, 9, 1, 9])
    return src, dst, ids, 2, 7


CASES = {
    "band": lambda: scene_edges(30, 2, 2, 0, False),
    "band, frames shuffled": lambda: scene_edges(30, 2, 2, 1, True),
    "wide band, frames shuffled, one fixed": lambda: scene_edges(24, 5, 1, 2, True),
    "every frame fixed but one": lambda: scene_edges(8, 3, 7, 3, False),
    "hand-made": hand_made,
    "no edges": lambda: (torch.zeros(0, dtype=torch.long),) * 3 + (0, 5),
}


@pytest.mark.parametrize("case", list(CASES))
def test_stored_blocks_are_those_of_the_dense_symbolic_elimination(case):
    src, dst, ids, frame_begin, frames = CASES[case]()
    _, slot = torch.unique(ids, sorted=True, return_inverse=True)
    slots = int(slot.max()) + 1 if len(slot) else 0
    row_begin, row_columns = probe.load().factor_structure(src, dst, slot, frame_begin, frames,
                                                          slots)
    expected = filled_pattern(src, dst, slot, frame_begin, frames)
    stored = torch.zeros(frames, frames, dtype=torch.bool)
    for i in range(frames):
        columns = row_columns[row_begin[i]:row_begin[i + 1]]
        assert columns[0] == i and bool((columns[1:] > columns[:-1]).all()), f"row {i}"
        stored[i, columns] = True
    assert torch.equal(stored, expected)


SORTS = [  # (items, keys, chunks): one chunk, a few, more than keys; counters in one range and in
    # several (about 25,000 counters a range), keys that no item has
    (0, 4, 1),
    (1000, 7, 1),
    (1000, 7, 13),
    (5000, 3000, 4),
    (60_000, 40_000, 5),
    (200_000, 30, 40),
]


@pytest.mark.parametrize("items, keys, chunks", SORTS)
def test_counting_sort_is_the_stable_sort_whatever_the_chunks_and_threads(items, keys, chunks):
    key = torch.randint(0, keys, (items,), generator=torch.Generator().manual_seed(items + keys))
    order = torch.sort(key, stable=True).indices
    begin = torch.cat([torch.zeros(1, dtype=torch.long),
                       torch.bincount(key, minlength=keys).cumsum(0)])
    before = torch.get_num_threads()
    try:
        for threads in sorted({1, 3, before}):
            torch.set_num_threads(threads)
            got_begin, got_order = probe.load().counting_sort(keys, key, chunks)
            assert torch.equal(got_begin, begin), threads
            assert torch.equal(got_order, order), threads
    finally:
        torch.set_num_threads(before)
