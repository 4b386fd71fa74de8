"""forward and reproject on a GPU: time per call and per iteration, and the host's waits and the
device operations per call and per iteration, for the small, typical and large windows.

    .venv/bin/python bench/gpu.py [--repeats 11] [--sizes small typical large]

With a CUDA device (and the CUDA build): the time of one `forward` call of 1 and of 4 iterations
and of one `reproject` call (CUDA events, medians of --repeats after a warm-up); per iteration is
the difference of the two `forward` calls over 3 iterations, so the call's set-up drops out. The
waits are the blocking device-to-host transfers that `torch.cuda.set_sync_debug_mode("warn")`
reports, the device operations the kernels, copies and fills that the profiler sees on the
device. Without one it says that no GPU was found and prints the counts of the emulated CUDA path
(tests/emulated: the CUDA host code and kernels run on the host, built on first use): its
host synchronisations, where the emulation counts them, and the tensor-library operations that
the call issues (the emulated kernels themselves are not seen by the profiler).
"""

import argparse
import os
import statistics
import sys
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import torch  # noqa: E402
from torch.profiler import ProfilerActivity, profile  # noqa: E402

from bench.problems import FIXED_FRAMES, problem  # noqa: E402

SIZES = ["small", "typical", "large"]
# forward is measured at two iteration counts; their difference is the cost of the iterations.
FEW, MANY = 1, 4


def forward_call(module, scene, iterations):
    """A call of `forward` on a fresh copy of the scene's poses and patches."""
    args = list(scene.forward_args(1e-4, FIXED_FRAMES, None, iterations))
    args[0], args[1] = args[0].clone(), args[1].clone()
    return lambda: module.forward(*args)


def reproject_call(module, scene):
    return lambda: module.reproject(scene.poses, scene.patches, scene.intrinsics, *scene.edges())


def gpu_seconds(call, repeats):
    """Median wall time of call() on the device, from CUDA events, after one warm-up call."""
    call()
    times = []
    for _ in range(repeats):
        start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        torch.cuda.synchronize()
        start.record()
        call()
        end.record()
        end.synchronize()
        times.append(start.elapsed_time(end) / 1e3)
    return statistics.median(times)


def waits(call):
    """Blocking device-to-host transfers of one call, as the sync debug mode reports them."""
    torch.cuda.synchronize()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        torch.cuda.set_sync_debug_mode("warn")
        try:
            call()
        finally:
            torch.cuda.set_sync_debug_mode("default")
    return sum("synchroniz" in str(w.message) for w in caught)


def device_operations(call):
    """Kernels, copies and fills that one call runs on the device."""
    with profile(activities=[ProfilerActivity.CUDA]) as prof:
        call()
        torch.cuda.synchronize()
    return sum(e.count for e in prof.key_averages() if e.device_type == torch.autograd.DeviceType.CUDA)


# Tensor-library operations that make views or allocate and so do no work on a device.
NO_DEVICE_WORK = {"aten::view", "aten::narrow", "aten::transpose", "aten::slice", "aten::select",
                  "aten::expand", "aten::as_strided", "aten::unsqueeze", "aten::squeeze",
                  "aten::t", "aten::permute", "aten::alias", "aten::detach", "aten::empty",
                  "aten::empty_like", "aten::empty_strided"}


def tensor_operations(call):
    """Tensor-library operations with device work that the module's operator issues itself: the
    direct children of the call's top event in the profile, views and allocations left out. The
    emulated kernels are plain host code and do not appear."""
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        call()
    return sum(1 for e in prof.events()
               if e.cpu_parent is not None and e.cpu_parent.cpu_parent is None
               and e.name not in NO_DEVICE_WORK)


def per_iteration(few, many):
    return (many - few) / (MANY - FEW)


def on_gpu(sizes, repeats):
    import tessvar
    print(f"GPU: {torch.cuda.get_device_name()}, torch {torch.__version__}, "
          f"medians of {repeats}")
    print(f"{'size':<9}{'edges':>8}{'call of ' + str(FEW):>12}{'call of ' + str(MANY):>12}"
          f"{'iteration':>11}{'reproject':>11}  waits {FEW}/{MANY}/iter/reproject"
          f"  device ops {FEW}/{MANY}/iter/reproject")
    for size in sizes:
        scene = problem(size).to("cuda")
        calls = {n: forward_call(tessvar, scene, n) for n in (FEW, MANY)}
        project = reproject_call(tessvar, scene)
        t = {n: gpu_seconds(calls[n], repeats) for n in calls}
        w = {n: waits(calls[n]) for n in calls}
        d = {n: device_operations(calls[n]) for n in calls}
        print(f"{size:<9}{scene.num_edges:>8}{t[FEW] * 1e3:>10.3f}ms{t[MANY] * 1e3:>10.3f}ms"
              f"{per_iteration(t[FEW], t[MANY]) * 1e3:>9.3f}ms"
              f"{gpu_seconds(project, repeats) * 1e3:>9.3f}ms"
              f"  {w[FEW]}/{w[MANY]}/{per_iteration(w[FEW], w[MANY]):g}/{waits(project)}"
              f"  {d[FEW]}/{d[MANY]}/{per_iteration(d[FEW], d[MANY]):g}/{device_operations(project)}")


def emulated(sizes):
    from tests import emulated as emulation
    module, runtime = emulation.module(), emulation.runtime()
    counter = getattr(runtime, "host_synchronizations", None)

    def synchronizations(call):
        before = counter()
        call()
        return counter() - before

    print("The emulated CUDA path (the CUDA host code and kernels on the host), per call of "
          f"forward with {FEW} and {MANY} iterations, per iteration, and per reproject call:")
    if counter is None:
        print("  host synchronisations: not available (this emulation has no "
              "runtime().host_synchronizations())")
    print(f"{'size':<9}{'edges':>8}  host syncs {FEW}/{MANY}/iter/reproject"
          f"  tensor operations {FEW}/{MANY}/iter/reproject")
    for size in sizes:
        scene = problem(size)
        calls = {n: forward_call(module, scene, n) for n in (FEW, MANY)}
        project = reproject_call(module, scene)
        ops = {n: tensor_operations(calls[n]) for n in calls}
        syncs = "n/a"
        if counter is not None:
            s = {n: synchronizations(calls[n]) for n in calls}
            syncs = f"{s[FEW]}/{s[MANY]}/{per_iteration(s[FEW], s[MANY]):g}/{synchronizations(project)}"
        print(f"{size:<9}{scene.num_edges:>8}  {syncs:>26}  {ops[FEW]}/{ops[MANY]}/"
              f"{per_iteration(ops[FEW], ops[MANY]):g}/{tensor_operations(project)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=11)
    parser.add_argument("--sizes", nargs="+", choices=SIZES, default=SIZES)
    args = parser.parse_args()
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    if torch.cuda.is_available():
        on_gpu(args.sizes, args.repeats)
    else:
        print("No GPU found: nothing is timed.")
        emulated(args.sizes)


if __name__ == "__main__":
    main()
