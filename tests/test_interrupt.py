"""A long forward call ends on Ctrl-C with KeyboardInterrupt and keeps its completed iterations,
in eager mode and, where the compiled graph runs forward on the tensors themselves, in compiled
code."""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The call of the child runs "forever" (10**9 iterations); the timeout only keeps a broken build
# from hanging the suite, it measures nothing.
TIMEOUT = 120

# The child installs Python's own SIGINT handler first: a shell starts a background job (`&`,
# nohup, some CI runners) with SIGINT ignored, and the child would inherit that.
CHILD = textwrap.dedent("""
    import signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import sys, threading, time, torch, tessvar
    from sim.scene import make_scene, perturb
    scene = perturb(make_scene(frames=6, patches_per_frame=16, radius=3, seed=1, device=sys.argv[1]),
                    rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=2)
    before = scene.clone()

    def report_first_step():  # forward lets go of the interpreter while it iterates
        while torch.equal(scene.poses[2:], before.poses[2:]):
            time.sleep(0.001)
        print("iterating", flush=True)

    threading.Thread(target=report_first_step, daemon=True).start()
    try:
        tessvar.forward(*scene.forward_args(1e-4, 2, None, 10**9))
        print("returned")
    except KeyboardInterrupt:
        moved = not torch.equal(scene.poses[2:], before.poses[2:])
        fixed = torch.equal(scene.poses[:2], before.poses[:2])
        finite = bool(scene.poses.isfinite().all() and scene.patches.isfinite().all())
        print("interrupted", moved, fixed, finite)
""")


def test_ctrl_c_interrupts_a_long_forward(device):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # -P: the child imports the module the suite imports, not one in the working directory.
    child = subprocess.Popen([sys.executable, "-P", "-c", CHILD, str(device)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        # The signal goes once an iteration has been applied, however slowly the child starts.
        assert child.stdout.readline() == "iterating\n", child.stderr.read()
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"forward ignored SIGINT for {TIMEOUT} s")
    finally:
        child.kill()
    # Moved: the completed iterations are kept; fixed frames unchanged; nothing half-written.
    assert out.strip() == "interrupted True True True", err


COMPILED_CHILD = Path(__file__).with_name("interrupted_compile.py")


# The iterations kept: "some" at least the first (the interrupt follows it), "none" as before the
# call although the first call's iteration had completed. With the C++ wrapper PyTorch turns the
# KeyboardInterrupt, like every C++ exception, into a RuntimeError. aot_eager runs forward on
# copies that the graph writes back only when it ends.
@pytest.mark.parametrize("mode, trigger, ended, kept", [
    ("eager", "written", "KeyboardInterrupt", "some"),
    ("inductor", "written", "KeyboardInterrupt", "some"),
    ("inductor-dynamic", "written", "KeyboardInterrupt", "some"),
    ("cpp_wrapper", "written", "RuntimeError", "some"),
    ("aot_eager", "second_call", "KeyboardInterrupt", "none"),
])
def test_ctrl_c_inside_compiled_code(mode, trigger, ended, kept):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        run = subprocess.run([sys.executable, "-P", str(COMPILED_CHILD), mode, trigger], env=env,
                             capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the compiled forward ignored the interrupt for {TIMEOUT} s")
    assert run.returncode == 0, run.stderr
    name, iterations = run.stdout.split()
    assert name == ended, run.stderr
    # Exactly the state after some whole number of iterations, nothing half-written.
    assert iterations.isdigit(), run.stdout
    assert (int(iterations) >= 1) if kept == "some" else (int(iterations) == 0)
