"""Builds the comparison of the device sine and cosine with the CUDA library's (compare.cpp)."""

import shutil
import subprocess
from pathlib import Path

from torch.utils import cpp_extension

from .lower_libdevice import lower

HERE = Path(__file__).resolve().parent
CSRC = HERE.parents[1] / "csrc"
TOOLS = ("clang", "clang++", "llvm-dis")


def libdevice():
    return Path(cpp_extension.CUDA_HOME or "/usr/local/cuda") / "nvvm" / "libdevice" / "libdevice.10.bc"


def missing():
    """Why the comparison cannot be built here, or None."""
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    if absent:
        return f"needs {', '.join(absent)} (Debian packages clang and llvm)"
    if not libdevice().is_file():
        return f"needs the CUDA toolkit's libdevice ({libdevice()})"
    return None


def build(folder):
    """Builds the `compare` program in folder and returns its path."""
    folder = Path(folder)
    ir = subprocess.run(["llvm-dis", str(libdevice()), "-o", "-"], capture_output=True, text=True,
                        check=True).stdout
    (folder / "libdevice_trig.ll").write_text(lower(ir))
    subprocess.run(["clang", "-O2", "-Wno-override-module", "-c", "libdevice_trig.ll", "-o",
                    "libdevice_trig.o"], cwd=folder, check=True)
    subprocess.run(["clang++", "-O2", "-std=c++17", "-ffp-contract=off", f"-I{CSRC}",
                    str(HERE / "compare.cpp"), "libdevice_trig.o", "-o", "compare", "-pthread"],
                   cwd=folder, check=True)
    return folder / "compare"
