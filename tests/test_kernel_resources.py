"""The CUDA kernel resource report: ptxas's lines read, budgets applied, occupancy counted, fused
multiply-adds placed on their source lines, machine instructions counted."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from torch.utils import cpp_extension

ROOT = Path(__file__).resolve().parents[1]
SCRIPT, PAGE = ROOT / "scripts" / "kernel_resources.py", ROOT / "docs" / "gpu.md"
spec = importlib.util.spec_from_file_location("kernel_resources", SCRIPT)
kernel_resources = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kernel_resources)

# ptxas -v as CUDA 13 prints it (parameter lists shortened): one kernel with a stack frame and
# shared memory, one without either.
REPORT = """\
ptxas info    : 24 bytes gmem, 8 bytes cmem[4]
ptxas info    : Compiling entry function '_ZN7tessvar4cuda34reprojection_residuals_and_hessianEN5torchEi' for 'sm_86'
ptxas info    : Function properties for _ZN7tessvar4cuda34reprojection_residuals_and_hessianEN5torchEi
    120 bytes stack frame, 4 bytes spill stores, 8 bytes spill loads
ptxas info    : Used 204 registers, used 1 barriers, 120 bytes cumulative stack size, 16 bytes smem, 652 bytes cmem[0], 8 bytes cmem[2]
ptxas info    : Compile time = 378.898 ms
ptxas info    : Compiling entry function '_ZN7tessvar4cuda17patch_retr_kernelEN5torchE' for 'sm_86'
ptxas info    : Function properties for _ZN7tessvar4cuda17patch_retr_kernelEN5torchE
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 40 registers, used 0 barriers, 424 bytes cmem[0], 8 bytes cmem[2]
"""


def test_report_lines_are_read_per_kernel():
    assert kernel_resources.kernels(REPORT) == [
        ("reprojection_residuals_and_hessian", 204, 120, 4, 8, 16),
        ("patch_retr_kernel", 40, 0, 0, 0, 0)]


# 64 K registers per multiprocessor, allocated per warp in units of 256; 8 warps per block; the
# resident warps are capped (48 on 8.6 and 8.9, 32 on 7.5, 64 on 8.0). 204 registers: one block.
@pytest.mark.parametrize("arch, registers, blocks", [
    ("8.6", 204, 1), ("8.6", 128, 2), ("8.9", 128, 2), ("8.6", 129, 1), ("8.6", 72, 3),
    ("8.6", 65, 3), ("8.6", 64, 4), ("8.6", 32, 6), ("7.5", 32, 4), ("8.0", 32, 8)])
def test_blocks_per_multiprocessor(arch, registers, blocks):
    assert kernel_resources.blocks_per_sm(arch, registers) == blocks


@pytest.mark.parametrize("name, arch, registers, frame, stores, loads, over", [
    ("reprojection_residuals_and_hessian", "8.6", 128, 0, 0, 0, []),
    ("reprojection_residuals_and_hessian", "8.6", 129, 0, 0, 0, ["129 registers > 128"]),
    ("reproject_backward", "8.6", 64, 0, 0, 0, []),
    ("reproject_backward", "8.6", 65, 0, 0, 0, ["65 registers > 64"]),
    ("reproject_backward", "12.0", 72, 0, 0, 0, []),
    ("reproject_backward", "12.0", 73, 0, 0, 0, ["73 registers > 72"]),
    ("reproject", "12.0", 65, 0, 0, 0, ["65 registers > 64"]),
    ("a_new_kernel", "8.6", 65, 0, 0, 0, ["65 registers > 64"]),
    ("pose_retr_kernel", "8.6", 44, 32, 0, 0, ["32-byte stack frame"]),
    ("reproject", "8.6", 64, 8, 8, 4, ["8-byte stack frame", "spills 8/4 bytes"]),
])
def test_budget(name, arch, registers, frame, stores, loads, over):
    assert kernel_resources.faults(name, registers, frame, stores, loads, arch=arch) == over


# PTX with line information as nvcc 13 writes it (shortened): an inlined explicit fma of
# device_trig.h, a contracted one on a line of se3.h, and one before any line is named. The .file
# table comes after the code.
PTX = """\
.visible .entry _ZN7tessvar4cuda16pose_retr_kernelEiiN5torch(
{
\tfma.rn.f32 \t%f1, %f2, %f3, %f4;
\t.loc\t7 84 3, function_name $L__info_string34, inlined_at 7 116 3
\tmov.f32 \t%f69, 0fBFC90FDA;
\tfma.rn.f32 \t%f70, %f68, %f69, %f16;
\t.loc\t4 58 5
\tmul.rn.f32 \t%f5, %f6, %f7;
\t@%p3 fma.rn.f64 \t%fd1, %fd2, %fd3, %fd4;
\tmad.lo.s32 \t%r1, %r2, %r3, %r4;
}
.visible .entry _ZN7tessvar4cuda9reprojectEN5torch(
{
\t.loc\t4 58 5
\tadd.rn.f32 \t%f5, %f6, %f7;
}
\t.file\t4 "/src/csrc/math/se3.h"
\t.file\t7 "/src/csrc/math/device_trig.h"
"""
SOURCE = {("/src/csrc/math/device_trig.h", 84): "  float r = __fmaf_rn(j, -0x1.921fb4p+0f, x);",
          ("/src/csrc/math/se3.h", 58): "  out[0] = a[0] * b[0] + c[0];"}


def test_fused_multiply_adds_are_placed_and_the_unasked_ones_named():
    found = kernel_resources.fused_multiply_adds(PTX)
    assert found == {"pose_retr_kernel": [(None, 0), ("/src/csrc/math/device_trig.h", 84),
                                          ("/src/csrc/math/se3.h", 58)],
                     "reproject": []}
    line = lambda path, number: SOURCE.get((path, number), "")  # noqa: E731
    assert kernel_resources.unasked(found["pose_retr_kernel"], line) == ["?:0", "se3.h:58"]
    assert kernel_resources.unasked(found["reproject"], line) == []
    assert kernel_resources.faults("pose_retr_kernel", 40, 0, 0, 0, ["se3.h:58"]) == [
        "fused multiply-adds the source did not ask for at se3.h:58"]


@pytest.mark.parametrize("line, asks", [
    ("float r = __fmaf_rn(j, c, x);", True), ("y = fmaf(a, b, c);", True),
    ("y = std::fma(a, b, c);", True), ("y = __fma_rn(a, b, c);", True),
    ("y = a * b + c;", False), ("// fused below", False), ("float fmask = a * b;", False)])
def test_a_line_asks_for_a_fused_multiply_add_by_name(line, asks):
    assert bool(kernel_resources.ASKS_FOR_FMA.search(line)) == asks


# cuobjdump -sass as CUDA 13 prints it (shortened): predicated instructions count, NOPs do not.
SASS = """\
\t\tFunction : _ZN7tessvar4cuda9reprojectEN5torch
\t.headerflags\t@"EF_CUDA_SM86 EF_CUDA_VIRTUAL_SM(EF_CUDA_SM86)"
        /*0000*/                   MOV R1, c[0x0][0x28] ;           /* 0x00000a0000017a02 */
                                                                    /* 0x000fe40000000f00 */
        /*0010*/              @!P1 LDG.E R12, [R2.64] ;             /* 0x00000012020c9981 */
        /*0020*/                   FFMA R3, R4, R5, R6 ;            /* 0x0000000409069825 */
        /*0030*/                   BRA 0x30;                        /* 0x0000000409069825 */
        /*0040*/                   NOP;                             /* 0x0000000409069825 */
\t\tFunction : _ZN7tessvar4cuda17patch_retr_kernelEN5torchE
        /*0000*/                   EXIT ;                           /* 0x000000000000794d */
"""


def test_machine_instructions_are_counted_per_kernel():
    assert kernel_resources.machine_instructions(SASS) == {"reproject": 4, "patch_retr_kernel": 1}


@pytest.mark.skipif(cpp_extension.CUDA_HOME is None, reason="needs the CUDA toolkit")
def test_every_kernel_is_within_budget_and_the_docs_quote_the_report():
    # The sanitizer run preloads its runtimes into the interpreter; the compiler needs neither.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    table, summary = run.stdout.rsplit("\n", 2)[:2]
    # Registers are the compiler's choice: the page quotes the table of the toolkit it names.
    release = re.search(r"\(nvcc (\d+\.\d+)\)$", summary).group(1)
    if f"With nvcc {release}:" in PAGE.read_text():
        assert table in PAGE.read_text(), "docs/gpu.md's table is not what the script prints"
