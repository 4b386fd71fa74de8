"""Child process of tests/test_interrupt.py: Ctrl-C inside a compiled function that refines a
scene with forward, once for one iteration and then "forever" (10**9 iterations).

Run as `python -P tests/interrupted_compile.py MODE TRIGGER` from the repository root. Prints the
exception that ended the call and how many iterations poses and patches kept: the k for which they
equal eager mode's state after k iterations (0: as before the call), or "other".

Triggers, neither timed:
- written: a helper thread interrupts once it sees poses change, which happens while the first
  iteration is applied; the interrupt ends forward between two iterations. Only where the kernels
  write poses itself (a compiled graph that writes a copy would never be interrupted).
- second_call: the interrupt comes as the compiled code calls forward the second time, after the
  first call's iteration completed.
"""

import _thread
import signal
import sys
import threading

# Python's own SIGINT handler: a background job may start with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

import torch  # noqa: E402

import tessvar  # noqa: E402
from sim.scene import make_scene, perturb  # noqa: E402

MODES = {
    "eager": dict(backend="eager"),
    "aot_eager": dict(backend="aot_eager"),
    "inductor": {},
    "inductor-dynamic": dict(dynamic=True),
    "cpp_wrapper": dict(options={"cpp_wrapper": True}),
}
FOREVER = 10**9
# The operator as compiled code calls it, with or without its overload named.
FORWARD = (torch.ops.tessvar.forward, torch.ops.tessvar.forward.default)
# Far more iterations than an interrupt that follows the first one by a few can have allowed.
MOST_KEPT = 1000


def scene():
    return perturb(make_scene(frames=6, patches_per_frame=16, radius=3, seed=1),
                   rot=0.01, trans=0.03, depth=0.1, fixed=2, seed=2)


def refine(poses, patches, intrinsics, targets, weights, damping, src, dst, ids, begin, end,
           iterations):
    tessvar.forward(poses, patches, intrinsics, targets, weights, damping, src, dst, ids, begin,
                    end, 1)
    tessvar.forward(poses, patches, intrinsics, targets, weights, damping, src, dst, ids, begin,
                    end, iterations)


def interrupt_when_written(poses):
    before = poses.clone()

    def watch():
        while torch.equal(poses, before):
            pass
        _thread.interrupt_main()

    threading.Thread(target=watch, daemon=True).start()


def interrupt_at_second_call():
    calls = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_locals.get("self") in FORWARD:
            calls.append(event)
            if len(calls) == 2:
                sys.setprofile(None)
                raise KeyboardInterrupt

    sys.setprofile(profile)


def kept_iterations(start, interrupted):
    """k such that eager mode's state after k iterations from `start` is `interrupted`'s."""
    state = start.clone()
    for k in range(MOST_KEPT + 1):
        if torch.equal(state.poses, interrupted.poses) and \
                torch.equal(state.patches, interrupted.patches):
            return k
        tessvar.forward(*state.forward_args(1e-4, 2, None, 1))
    return "other"


def main(mode, trigger):
    compiled = torch.compile(refine, fullgraph=True, **MODES[mode])
    # Two counts: the second call compiles for a symbolic one, which the measured call reuses.
    for iterations in (1, 2):
        compiled(*scene().forward_args(1e-4, 2, None, iterations))
    start, interrupted = scene(), scene()
    if trigger == "written":
        interrupt_when_written(interrupted.poses)
    else:
        interrupt_at_second_call()
    try:
        compiled(*interrupted.forward_args(1e-4, 2, None, FOREVER))
        ended = "returned"
    except (KeyboardInterrupt, RuntimeError) as error:
        ended = type(error).__name__
    print(ended, kept_iterations(start, interrupted))


if __name__ == "__main__":
    main(*sys.argv[1:])
