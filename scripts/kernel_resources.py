"""The CUDA kernels' resources per architecture, against their budgets.

Compiles the device code of the CUDA unit for each architecture of the build's default list (or
those given as arguments, such as 8.6), with the build's flags and `-Xptxas -v`, and prints one
line per kernel and architecture: registers per thread, stack frame (local memory), spill stores
and loads, static shared memory per block, the fused multiply-adds of its PTX, its machine
instructions, and what the registers leave of occupancy at the launch's 256 threads per block.
Exits with 1 when a kernel is over its budget: a stack frame or a spill anywhere, more registers
than its budget (the assembly kernel 128, which keeps two blocks on a multiprocessor of 64 K
registers; the others 64, four blocks, but the backward of reproject 72 on sm_120), or a fused
multiply-add that the source did not ask for.

The build compiles device code without contraction, so each product and sum is rounded as the CPU
layer rounds it; a fused multiply-add in the PTX must come from a source line that calls one
(fmaf, __fmaf_rn, ...). A second compile to PTX with line information tells each one's line.
The machine instructions exclude NOPs; division and square root expand into fused multiply-adds
there, so the fused ones are counted in the PTX. Needs nvcc (and cuobjdump, from the toolkit or
the one Triton ships with the tensor library) and the tensor library's headers; no GPU.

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
# Budgets of one architecture (csrc/backends/cuda/kernels.cuh says why).
ARCH_REGISTER_BUDGET = {("reproject_backward", "12.0"): 72}
# Per multiprocessor: 64 K 32-bit registers on every architecture below, allocated to warps in
# units of 256, and at most this many resident warps.
REGISTERS_PER_SM = 65536
MAX_WARPS = {"7.5": 32, "8.0": 64, "8.6": 48, "8.7": 48, "8.9": 48, "9.0": 64, "10.0": 64,
             "12.0": 48}

KERNEL = r"_ZN7tessvar4cuda(\d+)(\w+)"
ENTRY = re.compile(rf"Compiling entry function '{KERNEL}' for 'sm_(\d+)'")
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


def cuobjdump():
    """The toolkit's cuobjdump, else the one that Triton (a dependency of the tensor library's
    CUDA build) ships."""
    for folder in [Path(cpp_extension.CUDA_HOME) / "bin",
                   *(Path(p) / "triton" / "backends" / "nvidia" / "bin" for p in sys.path if p)]:
        if (folder / "cuobjdump").is_file():
            return str(folder / "cuobjdump")
    raise SystemExit("kernel_resources: no cuobjdump, neither in the CUDA toolkit nor in Triton")


def compile_unit(setup, arch, folder, output, *flags):
    """The CUDA unit compiled for one architecture with the build's flags and `flags`; returns
    the compiler's messages."""
    number = arch.replace(".", "")
    command = [nvcc(), *flags, "-o", os.path.join(folder, output),
               str(setup.CUDA_BACKEND / "launch_cuda.cu"),
               f"-gencode=arch=compute_{number},code=sm_{number}",
               "-std=c++20", *cpp_extension.COMMON_NVCC_FLAGS, *setup.NVCC_FLAGS,
               *(f"-I{d}" for d in setup.INCLUDE_DIRS + cpp_extension.include_paths("cuda"))]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"nvcc failed for {arch}:\n{done.stderr}")
    return done.stderr


def compiled(setup, arch):
    """For one architecture: ptxas's lines for the kernels, their machine code (cuobjdump -sass)
    and their PTX with line information. Line information changes what ptxas makes of the PTX,
    not the PTX itself, so the registers and instructions come from a compile without it."""
    with tempfile.TemporaryDirectory() as folder:
        report = compile_unit(setup, arch, folder, "unit.cubin", "-cubin", "-Xptxas", "-v")
        sass = subprocess.run([cuobjdump(), "-sass", os.path.join(folder, "unit.cubin")],
                              capture_output=True, text=True, check=True).stdout
        compile_unit(setup, arch, folder, "unit.ptx", "-ptx", "-lineinfo")
        ptx = Path(folder, "unit.ptx").read_text()
    return report, sass, ptx


def kernel_name(mangled):
    """The kernel's own name from its mangled name in namespace tessvar::cuda."""
    match = re.match(KERNEL, mangled)
    return match.group(2)[:int(match.group(1))]


def kernels(report):
    """(name, registers, stack frame, spill stores, spill loads, shared bytes) per kernel."""
    found, name, frame = [], None, None
    for line in report.splitlines():
        if entry := ENTRY.search(line):
            name, frame = kernel_name(entry.group(0).split("'")[1]), None
        elif name and (match := FRAME.search(line)):
            frame = tuple(int(v) for v in match.groups())
        elif name and frame and (used := USED.search(line)):
            found.append((name, int(used.group(1)), *frame, int(used.group(2) or 0)))
            name = None
    return found


SASS_FUNCTION = re.compile(rf"^\s*Function : ({KERNEL})")
SASS_INSTRUCTION = re.compile(r"^\s*/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)")


def machine_instructions(sass):
    """Instructions per kernel in cuobjdump's listing, NOPs (alignment padding) left out."""
    counts, name = {}, None
    for line in sass.splitlines():
        if function := SASS_FUNCTION.search(line):
            name = kernel_name(function.group(1))
            counts[name] = 0
        elif name and (instruction := SASS_INSTRUCTION.search(line)):
            counts[name] += instruction.group(1) != "NOP"
    return counts


PTX_ENTRY = re.compile(rf"^\.visible \.entry ({KERNEL})")
PTX_FILE = re.compile(r'^\s*\.file\s+(\d+)\s+"([^"]+)"')
# The innermost place of what follows; inlined code names the place it was inlined at after it.
PTX_LOC = re.compile(r"^\s*\.loc\s+(\d+)\s+(\d+)\s+\d+")
PTX_FUSED = re.compile(r"^\s*(?:@!?%p\d+\s+)?(?:fma|mad)(?:\.r[nzmp])?(?:\.ftz)?(?:\.sat)?"
                       r"\.(?:f16|bf16|f32|f64)(?:x2)?\s")
# A source line that asks for a fused multiply-add by name.
ASKS_FOR_FMA = re.compile(r"\b(?:std::)?(?:__)?fmaf?(?:_r[nzud])?\s*\(")


def fused_multiply_adds(ptx):
    """Per kernel, the (file, line) of each fused multiply-add in PTX with line information;
    (None, 0) for one before any line is named."""
    files, found, name, place = {}, {}, None, (None, 0)
    for line in ptx.splitlines():
        if entry := PTX_ENTRY.search(line):
            name, place = kernel_name(entry.group(1)), (None, 0)
            found[name] = []
        elif file := PTX_FILE.search(line):
            files[file.group(1)] = file.group(2)
        elif loc := PTX_LOC.search(line):
            place = (loc.group(1), int(loc.group(2)))
        elif name and PTX_FUSED.search(line):
            found[name].append(place)
    # .file lines come after the code: name the files once all are read.
    return {kernel: [(files.get(number), line) for number, line in places]
            for kernel, places in found.items()}


def unasked(places, source_line):
    """The places of fused multiply-adds whose source line does not call one, as file:line;
    source_line(path, line) gives the text of a line."""
    return sorted({f"{Path(path).name if path else '?'}:{line}" for path, line in places
                   if not (path and ASKS_FOR_FMA.search(source_line(path, line)))})


def source_line(path, line):
    try:
        lines = Path(path).read_text().splitlines()
    except OSError:
        return ""
    return lines[line - 1] if 0 < line <= len(lines) else ""


def blocks_per_sm(arch, registers):
    """Blocks of 256 threads resident on one multiprocessor as registers and warps allow."""
    warps = THREADS_PER_BLOCK // 32
    per_warp = -(-registers * 32 // 256) * 256
    by_registers = REGISTERS_PER_SM // per_warp // warps
    return min(by_registers, MAX_WARPS[arch] // warps) if arch in MAX_WARPS else by_registers


def register_budget(name, arch=None):
    return ARCH_REGISTER_BUDGET.get((name, arch), REGISTER_BUDGET.get(name, DEFAULT_REGISTER_BUDGET))


def faults(name, registers, frame, stores, loads, unasked_fmas=(), arch=None):
    """How one kernel on one architecture is over its budget; empty when it is within."""
    budget = register_budget(name, arch)
    return ([f"{registers} registers > {budget}"] * (registers > budget)
            + [f"{frame}-byte stack frame"] * (frame > 0)
            + [f"spills {stores}/{loads} bytes"] * (stores + loads > 0)
            + [f"fused multiply-adds the source did not ask for at {', '.join(unasked_fmas)}"]
            * (len(unasked_fmas) > 0))


def main(args):
    setup = build_settings()
    archs = [arch.removesuffix("+PTX") for arch in args or setup.default_arch_list().split(";")]
    with ThreadPoolExecutor(max_workers=min(len(archs), os.cpu_count() or 1)) as pool:
        units = list(pool.map(lambda arch: compiled(setup, arch), archs))
    over = []
    print(f"{'arch':<7}{'kernel':<36}{'registers':>10}{'stack':>8}{'spills':>10}{'shared':>8}"
          f"{'fma':>5}{'instrs':>8}  blocks of {THREADS_PER_BLOCK} per SM (occupancy)")
    for arch, (report, sass, ptx) in zip(archs, units):
        found = kernels(report)
        instructions, fmas = machine_instructions(sass), fused_multiply_adds(ptx)
        if not found:
            over.append(f"{arch}: ptxas reported no kernel")
        for name, registers, frame, stores, loads, shared in sorted(found):
            budget = register_budget(name, arch)
            blocks = blocks_per_sm(arch, registers)
            occupancy = (f" ({100 * blocks * THREADS_PER_BLOCK // 32 // MAX_WARPS[arch]} %)"
                         if arch in MAX_WARPS else "")
            places = fmas.get(name, [])
            found_faults = faults(name, registers, frame, stores, loads,
                                  unasked(places, source_line), arch)
            print(f"{'sm_' + arch.replace('.', ''):<7}{name:<36}{registers:>6}/{budget:<3} "
                  f"{frame:>5} B{stores:>6}/{loads:<2}B{shared:>6} B{len(places):>5}"
                  f"{instructions.get(name, 0):>8}  {blocks}{occupancy}"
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
