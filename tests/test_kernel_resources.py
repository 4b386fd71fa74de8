"""The CUDA kernel resource report: ptxas's lines read, budgets applied, occupancy counted."""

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


@pytest.mark.parametrize("name, registers, frame, stores, loads, over", [
    ("reprojection_residuals_and_hessian", 128, 0, 0, 0, []),
    ("reprojection_residuals_and_hessian", 129, 0, 0, 0, ["129 registers > 128"]),
    ("reproject_backward", 64, 0, 0, 0, []),
    ("reproject_backward", 65, 0, 0, 0, ["65 registers > 64"]),
    ("a_new_kernel", 65, 0, 0, 0, ["65 registers > 64"]),
    ("pose_retr_kernel", 44, 32, 0, 0, ["32-byte stack frame"]),
    ("reproject", 64, 8, 8, 4, ["8-byte stack frame", "spills 8/4 bytes"]),
])
def test_budget(name, registers, frame, stores, loads, over):
    assert kernel_resources.faults(name, registers, frame, stores, loads) == over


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
