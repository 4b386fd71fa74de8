"""The CUDA kernels' resources per architecture, against their budgets.

Compiles the device code of the CUDA unit for each architecture of the build's default list (or
those given as arguments, such as 8.6), with the build's flags and `-Xptxas -v`, and prints one
line per kernel and architecture: registers per thread, stack frame (local memory), spill stores
and loads, static shared memory per block, and what the registers leave of occupancy at the
launch's 256 threads per block. Exits with 1 when a kernel is over its budget: a stack frame or a
spill anywhere, or more registers than its budget (the assembly kernel 128, which keeps two blocks
on a multiprocessor of 64 K registers; the others 64, four blocks). Needs nvcc and the tensor
library's headers; no GPU.

    .venv/bin/python scripts/kernel_resources.py [ARCH ...]
"""

import logging
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# The extension build warns at import that no CUDA runtime is loaded: none is needed here.
logging.getLogger("torch.utils.cpp_extension").setLevel(logging.ERROR)
from torch.utils import cpp_extension  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
THREADS_PER_BLOCK = 256  # csrc/backends/cuda/launch.cuh
REGISTER_BUDGET = {"reprojection_residuals_and_hessian": 128}
DEFAULT_REGISTER_BUDGET = 64
# Per multiprocessor: 64 K 32-bit registers on every architecture below, allocated to warps in
# units of 256, and at most this many resident warps.
REGISTERS_PER_SM = 65536
MAX_WARPS = {"7.5": 32, "8.0": 64, "8.6": 48, "8.7": 48, "8.9": 48, "9.0": 64, "10.0": 64,
             "12.0": 48}

ENTRY = re.compile(r"Compiling entry function '_ZN7tessvar4cuda(\d+)(\w+)' for 'sm_(\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers(?:.*?(\d+) bytes smem)?")


def build_settings():
    """setup.py as a module, imported from the project's root: its architectures and flags
    (importing it builds nothing)."""
    os.chdir(ROOT)
    sys.path.insert(0, str(ROOT))
    import setup
    return setup


def nvcc():
    return str(Path(cpp_extension.CUDA_HOME) / "bin" / "nvcc")


def toolkit_release():
    """The toolkit's release, such as 13.0."""
    version = subprocess.run([nvcc(), "--version"], capture_output=True, text=True).stdout
    return re.search(r"release (\d+\.\d+)", version).group(1)


def ptxas_report(setup, arch):
    """ptxas's lines for the CUDA unit's kernels compiled for one architecture."""
    number = arch.replace(".", "")
    with tempfile.TemporaryDirectory() as folder:
        command = [nvcc(), "-cubin",
                   "-o", os.path.join(folder, "unit.cubin"),
                   str(setup.CUDA_BACKEND / "launch_cuda.cu"),
                   f"-gencode=arch=compute_{number},code=sm_{number}", "-Xptxas", "-v",
                   "-std=c++20", *cpp_extension.COMMON_NVCC_FLAGS, *setup.NVCC_FLAGS,
                   *(f"-I{d}" for d in setup.INCLUDE_DIRS + cpp_extension.include_paths("cuda"))]
        done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"nvcc failed for {arch}:\n{done.stderr}")
    return done.stderr


def kernels(report):
    """(name, registers, stack frame, spill stores, spill loads, shared bytes) per kernel."""
    found, name, frame = [], None, None
    for line in report.splitlines():
        if entry := ENTRY.search(line):
            name, frame = entry.group(2)[:int(entry.group(1))], None
        elif name and (match := FRAME.search(line)):
            frame = tuple(int(v) for v in match.groups())
        elif name and frame and (used := USED.search(line)):
            found.append((name, int(used.group(1)), *frame, int(used.group(2) or 0)))
            name = None
    return found


def blocks_per_sm(arch, registers):
    """Blocks of 256 threads resident on one multiprocessor as registers and warps allow."""
    warps = THREADS_PER_BLOCK // 32
    per_warp = -(-registers * 32 // 256) * 256
    by_registers = REGISTERS_PER_SM // per_warp // warps
    return min(by_registers, MAX_WARPS[arch] // warps) if arch in MAX_WARPS else by_registers


def register_budget(name):
    return REGISTER_BUDGET.get(name, DEFAULT_REGISTER_BUDGET)


def faults(name, registers, frame, stores, loads):
    """How one kernel on one architecture is over its budget; empty when it is within."""
    budget = register_budget(name)
    return ([f"{registers} registers > {budget}"] * (registers > budget)
            + [f"{frame}-byte stack frame"] * (frame > 0)
            + [f"spills {stores}/{loads} bytes"] * (stores + loads > 0))


def main(args):
    setup = build_settings()
    archs = [arch.removesuffix("+PTX") for arch in args or setup.default_arch_list().split(";")]
    with ThreadPoolExecutor(max_workers=min(len(archs), os.cpu_count() or 1)) as pool:
        reports = list(pool.map(lambda arch: ptxas_report(setup, arch), archs))
    over = []
    print(f"{'arch':<7}{'kernel':<36}{'registers':>10}{'stack':>8}{'spills':>10}{'shared':>8}"
          f"  blocks of {THREADS_PER_BLOCK} per SM (occupancy)")
    for arch, report in zip(archs, reports):
        found = kernels(report)
        if not found:
            over.append(f"{arch}: ptxas reported no kernel")
        for name, registers, frame, stores, loads, shared in sorted(found):
            budget = register_budget(name)
            blocks = blocks_per_sm(arch, registers)
            occupancy = (f" ({100 * blocks * THREADS_PER_BLOCK // 32 // MAX_WARPS[arch]} %)"
                         if arch in MAX_WARPS else "")
            found_faults = faults(name, registers, frame, stores, loads)
            print(f"{'sm_' + arch.replace('.', ''):<7}{name:<36}{registers:>6}/{budget:<3} "
                  f"{frame:>5} B{stores:>6}/{loads:<2}B{shared:>6} B  {blocks}{occupancy}"
                  + ("  OVER: " + ", ".join(found_faults) if found_faults else ""))
            over += [f"sm_{arch.replace('.', '')} {name}: {fault}" for fault in found_faults]
    if over:
        print("kernel_resources: over budget:\n  " + "\n  ".join(over), file=sys.stderr)
        return 1
    print(f"kernel_resources: every kernel within its budget on {', '.join(archs)} "
          f"(nvcc {toolkit_release()})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
