"""The CPU layer's thread pool: work ranges that depend on the problem only, failures that reach
the caller, nested stages, and a process's life around the pool (no threads at import, at most
torch.get_num_threads() in use, a forked child, an exit with the workers alive)."""

import os
import subprocess
import sys
import textwrap

import pytest
import torch

from tests import probe

# The timeouts only keep a deadlock from hanging the suite; they measure nothing.
TIMEOUT = 120

PARTITIONS = [  # (balanced, items, grain)
    (False, 1, 4),
    (False, 1000, 1),
    (False, 1001, 64),
    (False, 100_000, 256),
    (True, 5, 1000),
    (True, 999, 40),
    (True, 50_000, 1024),
]


def thread_counts():
    return sorted({1, 2, 3, torch.get_num_threads()})


def partition(threads, items, grain, balanced, failing=-1, nested=False, slow=-1, slow_ms=0):
    """(first item of each item's range, runs of each item); the range holding item `failing`
    raises, the one holding item `slow` sleeps `slow_ms` first."""
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        return probe.load().partition(items, grain, balanced, failing, nested, slow, slow_ms)
    finally:
        torch.set_num_threads(before)


@pytest.mark.parametrize("balanced, items, grain", PARTITIONS)
def test_every_item_runs_once_in_ranges_that_ignore_the_thread_count(balanced, items, grain):
    reference, _ = partition(1, items, grain, balanced, -1, False)
    if not balanced:
        assert torch.equal(reference, torch.arange(items) // grain * grain)
    else:
        # Contiguous ranges from 0, in ascending order.
        starts = reference.unique()
        assert starts[0] == 0 and torch.equal(reference, reference.cummax(0).values)
    for threads in thread_counts():
        first, runs = partition(threads, items, grain, balanced, -1, False)
        assert torch.equal(runs, torch.ones(items, dtype=torch.long)), f"{threads} threads"
        assert torch.equal(first, reference), f"{threads} threads"


@pytest.mark.parametrize("balanced", [False, True])
def test_a_failing_range_raises_and_the_pool_stays_usable(balanced):
    items, grain = 20_000, 16
    for failing in (0, items // 2, items - 1):
        with pytest.raises(ValueError, match=f"item {failing} failed"):
            partition(torch.get_num_threads(), items, grain, balanced, failing, False)
    _, runs = partition(torch.get_num_threads(), items, grain, balanced, -1, False)
    assert torch.equal(runs, torch.ones(items, dtype=torch.long))


def test_no_item_runs_twice_when_a_range_fails():
    _, runs = partition(torch.get_num_threads(), 20_000, 16, False, -1, False)
    with pytest.raises(ValueError):
        partition(torch.get_num_threads(), 20_000, 16, False, 100, False)
    assert runs.max() == 1


@pytest.mark.parametrize("balanced", [False, True])
def test_nested_stages_run_every_item_once(balanced):
    for threads in thread_counts():
        _, runs = partition(threads, 30_000, 64, balanced, -1, True)
        assert torch.equal(runs, torch.ones(30_000, dtype=torch.long)), f"{threads} threads"


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # -P: the child imports the module the suite imports, not one in the working directory.
    done = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


SCENE = """
    import os, torch, tessvar
    from sim.scene import make_scene, perturb
    # Large enough for some stage to split into several chunks.
    scene = perturb(make_scene(size="typical", noise=0.5, seed=4),
                    rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=4)

    def workers():
        names = [open(f"/proc/self/task/{t}/comm").read().strip()
                 for t in os.listdir("/proc/self/task")]
        return names.count("tessvar-worker")

    def solved(threads):
        # The copy on one thread: GNU OpenMP cannot run a parallel region in a child forked
        # after the parent ran one, and the child here must only meet tessvar's own threads.
        torch.set_num_threads(1)
        moved = scene.clone()
        torch.set_num_threads(threads)
        tessvar.forward(*moved.forward_args(1e-4, 2, None, 2))
        return moved.poses
"""


@pytest.mark.parametrize("balanced", [False, True])
def test_a_long_chunk_that_outlasts_the_others_runs_once(balanced):
    # The caller runs out of chunks while one thread still holds the slow one, and waits for it.
    items, grain = 2_000, 16
    for threads in thread_counts():
        for slow in (0, items // 2, items - 1):
            first, runs = partition(threads, items, grain, balanced, slow=slow, slow_ms=5)
            assert torch.equal(runs, torch.ones(items, dtype=torch.long)), (threads, slow)
            assert torch.equal(first, partition(1, items, grain, balanced)[0]), (threads, slow)


def test_a_chunk_that_throws_while_another_is_held():
    items, grain = 2_000, 16
    for slow, failing in ((0, items - 1), (items - 1, 0), (items // 2, items // 2 + grain)):
        with pytest.raises(ValueError, match=f"item {failing} failed"):
            partition(torch.get_num_threads(), items, grain, False, failing, False, slow, 5)
    _, runs = partition(torch.get_num_threads(), items, grain, False)
    assert torch.equal(runs, torch.ones(items, dtype=torch.long))


def test_workers_that_share_the_callers_core_give_the_same_bits():
    # On one core a worker holding a chunk runs only when the caller does not: the caller must
    # stop waiting awake for it. Results equal those of one thread.
    said = run_child(SCENE + """
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    expected = solved(1)
    print(all(torch.equal(solved(4), expected) for _ in range(3)), workers())
    """)
    assert said[0] == "True" and 0 < int(said[1]) <= 3


def test_no_thread_at_import_and_at_most_the_thread_setting_in_use():
    counts = run_child(SCENE + """
    counts = [workers()]
    for threads in (1, 3, 2):
        solved(threads)
        counts.append(workers())
    print(*counts)
    """)
    # One thread starts nothing; 3 threads are the caller and at most two workers.
    assert counts[:2] == ["0", "0"] and 0 < int(counts[2]) <= 2 and counts[3] == counts[2]


def test_a_forked_child_runs_on_threads_of_its_own():
    said = run_child(SCENE + """
    expected = solved(3)
    pid = os.fork()
    if pid == 0:
        same = torch.equal(solved(3), expected) and torch.equal(solved(1), expected)
        os._exit(0 if same and 0 < workers() <= 2 else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), torch.equal(solved(3), expected))
    """)
    assert said == ["0", "True"]


def test_the_process_exits_cleanly_with_workers_alive():
    said = run_child(SCENE + """
    solved(3)
    print("exiting", workers())
    """)
    assert said[0] == "exiting" and int(said[1]) > 0
