"""tessvar in compiled code: the operators' integers stay symbolic, so a sliding window compiles
once instead of once per window; the module's functions trace as the operators; an exported step
keeps its window bounds and edge count symbolic and reruns from its file in another process."""

import os
import subprocess
import sys
import textwrap

import pytest
import torch
from torch._dynamo.testing import CompileCounterWithBackend

import tessvar
from examples.sequence import make_sequence
from examples.sliding_window import SlidingWindow, reweighting
from examples.trajectory import from_matrices, to_matrices
from sim.scene import make_scene

ops = torch.ops.tessvar
# The demo's robust run: 60 frames, a window of 8, 4 reweighted iterations per step.
FRAMES, WINDOW, ITERATIONS, LOSS, SCALE = 60, 8, 4, "cauchy", 2.5


def demo_run(refine=None):
    """The demo's sliding window over its sequence with 10 % wrong matches: all 59 steps."""
    sequence = make_sequence(FRAMES, 1.0, 0, "cpu", 0.1)
    back_end = SlidingWindow(sequence.scene, WINDOW, ITERATIONS, loss=LOSS, scale=SCALE,
                             wrong=sequence.wrong, refine=refine)
    steps = []
    for frame in range(1, FRAMES):
        previous = to_matrices(back_end.poses[frame - 1].double().numpy())
        guess = torch.tensor(from_matrices(sequence.odometry[frame] @ previous),
                             dtype=torch.float32)
        steps.append(back_end.add_frame(frame, guess))
    return back_end, steps


@pytest.fixture(autouse=True)
def fresh_compiler():
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def test_demo_sliding_window_compiles_once_and_matches_eager():
    eager, eager_steps = demo_run()
    counter = CompileCounterWithBackend("aot_eager")
    refine = torch.compile(reweighting(LOSS, SCALE, ITERATIONS), fullgraph=True,
                           backend=counter, dynamic=True)
    compiled, compiled_steps = demo_run(refine)
    # Windows and edge counts change from step to step; one graph serves them all.
    assert len({(s.frame_begin, s.frame_end, s.edges) for s in compiled_steps}) == FRAMES - 1
    assert 1 <= counter.frame_count <= 2
    assert compiled_steps == eager_steps
    assert torch.equal(compiled.poses, eager.poses)
    assert torch.equal(compiled.patches, eager.patches)


def small_scene():
    return make_scene(frames=12, patches_per_frame=8, radius=3, noise=0.5, seed=0)


def window(scene, frame_begin, frame_end):
    """The arguments of one reweighted step on frames frame_begin .. frame_end - 1, with the
    edges among frames frame_begin - 2 .. frame_end - 1, on copies of the scene's state."""
    first = frame_begin - 2
    inside = ((scene.src_frames >= first) & (scene.dst_frames >= first)
              & (scene.src_frames < frame_end) & (scene.dst_frames < frame_end))
    edges = inside.nonzero().squeeze(1)
    return (scene.poses.clone(), scene.patches.clone(), scene.intrinsics, scene.targets[edges],
            scene.weights[edges], torch.tensor([1e-4]), scene.src_frames[edges],
            scene.dst_frames[edges], scene.patch_ids[edges], frame_begin, frame_end)


# Every bound and the edge count differ from one window to the next.
WINDOWS = [(3, 6), (4, 9), (5, 11), (6, 12)]


def step_with_operators(poses, patches, intrinsics, targets, weights, damping, src, dst, ids,
                        frame_begin, frame_end):
    coords = ops.reproject(poses, patches, intrinsics, src, dst, ids)
    residuals = targets - coords[0, :, :, 1, 1]
    ops.forward(poses, patches, intrinsics, targets, weights / (1 + residuals.square()), damping,
                src, dst, ids, frame_begin, frame_end, 1)
    return ops.neighbors(ids, dst)[0]


def step_with_module_functions(poses, patches, intrinsics, targets, weights, damping, src, dst,
                               ids, frame_begin, frame_end):
    coords = tessvar.reproject(poses, patches, intrinsics, src, dst, ids)
    residuals = targets - coords[0, :, :, 1, 1]
    result = tessvar.forward(poses, patches, intrinsics, targets,
                             weights / (1 + residuals.square()), damping, src, dst, ids,
                             frame_begin, frame_end, 1)
    assert result == []
    prev_edges, next_edges = tessvar.neighbors(ids, dst)
    return prev_edges


@pytest.mark.parametrize("step", [step_with_operators, step_with_module_functions])
def test_new_windows_reuse_the_graph_compiled_for_the_second(step):
    """The first call compiles for its values, the second for symbolic ones, which every later
    window reuses: integers of an operator that the compiler specialised would compile anew
    for each window."""
    scene = small_scene()
    counter = CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(step, fullgraph=True, backend=counter)
    for frame_begin, frame_end in WINDOWS:
        eager_args, compiled_args = window(scene, frame_begin, frame_end), \
            window(scene, frame_begin, frame_end)
        assert torch.equal(compiled(*compiled_args), step(*eager_args))
        assert torch.equal(compiled_args[0], eager_args[0])
        assert torch.equal(compiled_args[1], eager_args[1])
    assert counter.frame_count == 2
    # The module's functions are recorded as the operators.
    code = counter.graphs[-1].code
    for name in ("forward", "reproject", "neighbors"):
        assert f"torch.ops.tessvar.{name}" in code


@pytest.mark.parametrize("position, value, error", [
    (9, 2**31, "frame_begin is 2147483648, outside the 32-bit range"),
    (10, 2**31, "frame_end is 2147483648, outside the 32-bit range"),
    (10, 13, "frame_end is 13 but poses has 12 frames"),
])
def test_symbolic_integers_are_checked_when_the_kernels_run(position, value, error):
    """A graph compiled for symbolic bounds raises the operators' errors for the values it gets,
    before anything is written."""
    scene = small_scene()
    compiled = torch.compile(step_with_module_functions, fullgraph=True, backend="aot_eager",
                             dynamic=True)
    compiled(*window(scene, *WINDOWS[0]))
    args = list(window(scene, *WINDOWS[1]))
    args[position] = value
    with pytest.raises((ValueError, IndexError), match=error):
        compiled(*args)
    assert torch.equal(args[0], scene.poses) and torch.equal(args[1], scene.patches)


def test_module_functions_stay_what_they_are():
    """Tracing them as the operators changes nothing of the compiled functions themselves."""
    scene = small_scene()
    torch.compile(step_with_module_functions, fullgraph=True, backend="eager")(
        *window(scene, *WINDOWS[0]))
    for name in ("forward", "reproject", "neighbors"):
        function = getattr(tessvar, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__module__ == "tessvar"


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # -P: the child imports the module the suite imports, not one in the working directory.
    run = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_import_leaves_the_compiler_unimported_until_it_is_needed():
    output = run_python("""
        import sys, torch, tessvar
        print("torch._dynamo" in sys.modules)
        step = torch.compile(lambda a, b: tessvar.neighbors(a, b), fullgraph=True)
        print(type(step(torch.tensor([0, 0, 1]), torch.tensor([2, 1, 0]))).__name__)
    """)
    assert output.splitlines() == ["False", "list"]


EDGES = torch.export.Dim("edges")
# poses, patches, intrinsics, targets, weights, damping, src, dst, ids, frame_begin, frame_end
STEP_SHAPES = (None, None, None, {0: EDGES}, {0: EDGES}, None, {0: EDGES}, {0: EDGES},
               {0: EDGES}, torch.export.Dim.DYNAMIC, torch.export.Dim.DYNAMIC)


class DemoStep(torch.nn.Module):
    """One step of the demo's sliding window with its robust loss: the edges beyond the loss's
    scale and the robust costs of the rounds."""

    def __init__(self):
        super().__init__()
        self.refine = reweighting(LOSS, SCALE, ITERATIONS)

    def forward(self, poses, patches, intrinsics, targets, weights, damping, src, dst, ids,
                frame_begin, frame_end):
        return self.refine(poses, patches, intrinsics, targets, weights, damping, src, dst, ids,
                           frame_begin, frame_end)


def test_exported_step_keeps_window_and_edges_symbolic_and_reruns_from_its_file(tmp_path):
    scene = small_scene()
    exported = torch.export.export(DemoStep(), window(scene, *WINDOWS[1]),
                                   dynamic_shapes=STEP_SHAPES, strict=True)
    inputs = {node.name: node.meta["val"] for node in exported.graph.nodes
              if node.op == "placeholder"}
    bounds = list(inputs.values())[-2:]
    assert all(isinstance(bound, torch.SymInt) for bound in bounds)
    assert isinstance(list(inputs.values())[3].shape[0], torch.SymInt)
    path = tmp_path / "step.pt2"
    torch.export.save(exported, path)

    # Another process with other windows: the file, and tessvar for its operators.
    output = run_python(f"""
        import torch, tessvar
        from tests.test_compile import DemoStep, WINDOWS, small_scene, window
        step = torch.export.load({str(path)!r}).module()
        scene = small_scene()
        for frame_begin, frame_end in WINDOWS[2:] + WINDOWS[:1]:
            loaded, eager = window(scene, frame_begin, frame_end), window(scene, frame_begin, frame_end)
            same = all(map(torch.equal, step(*loaded), DemoStep()(*eager)))
            same &= torch.equal(loaded[0], eager[0]) and torch.equal(loaded[1], eager[1])
            print(frame_begin, frame_end, same and not torch.equal(loaded[0], scene.poses))
    """)
    assert output.splitlines() == [f"{b} {e} True" for b, e in WINDOWS[2:] + WINDOWS[:1]]


def refine_once(poses, patches, intrinsics, targets, weights, damping, src, dst, ids,
                frame_begin, frame_end):
    tessvar.forward(poses, patches, intrinsics, targets, weights, damping, src, dst, ids,
                    frame_begin, frame_end, 1)


def poses_over_targets(args):
    """The window's arguments with poses laid over the last row of targets: two views of one
    buffer, holding the window's values except for that row, which holds poses' first two."""
    args = list(args)
    poses, targets = args[0], args[3]
    buffer = torch.empty(targets.numel() + poses.numel() - 2)
    args[3] = buffer[:targets.numel()].view(targets.shape).copy_(targets)
    args[0] = buffer[targets.numel() - 2:].view(poses.shape).copy_(poses)
    return args


OVERLAP = "poses and targets share memory"


# Traced for the overlap with known sizes, the fake kernel refuses it. With symbolic sizes the
# check is the kernel's, and a graph traced for separate tensors is not traced again for
# overlapping ones (PyTorch guards no overlap between inputs that did not overlap when traced):
# where forward runs on the tensors themselves its kernel refuses them; aot_eager runs it on a
# copy of poses that overlaps nothing.
@pytest.mark.parametrize("backend, dynamic, traced_for, outcome", [
    ("eager", False, "overlap", "refused when traced"),
    ("aot_eager", True, "overlap", "computed on copies"),
    ("eager", False, "separate tensors", "refused by the kernel"),
    ("inductor", False, "separate tensors", "refused by the kernel"),
    ("aot_eager", False, "separate tensors", "computed on copies"),
])
def test_overlapping_poses_and_targets_in_compiled_code(backend, dynamic, traced_for, outcome):
    scene = small_scene()
    compiled = torch.compile(refine_once, fullgraph=True, backend=backend, dynamic=dynamic)
    if traced_for == "separate tensors":
        compiled(*window(scene, *WINDOWS[0]))
    args = poses_over_targets(window(scene, *WINDOWS[0]))
    copies = [x.clone() if isinstance(x, torch.Tensor) else x for x in args]
    if outcome.startswith("refused"):
        # A traced refusal comes as the compiler's RuntimeError carrying the kernel's message.
        error = RuntimeError if outcome == "refused when traced" else ValueError
        with pytest.raises(error, match=OVERLAP):
            compiled(*args)
        assert all(map(torch.equal, args[:4], copies[:4]))
    else:
        # The result of the same call on separate copies, then poses written over targets.
        compiled(*args)
        refine_once(*copies)
        assert torch.equal(args[0], copies[0]) and torch.equal(args[1], copies[1])
        assert torch.equal(args[3][:-1], copies[3][:-1])
