"""Builds the tessvar extension module.

TESSVAR_BUILD picks the variant: "cuda", "cpu" or "auto" (the default). Auto builds CUDA when a
CUDA toolkit is found and the installed torch was built with CUDA; no GPU is needed to build.
TORCH_CUDA_ARCH_LIST, when set, gives the device architectures; otherwise the build targets the
architectures below that the installed toolkit supports, with PTX of the newest of them.
"""

import os
import re
import subprocess
from pathlib import Path

import torch
from setuptools import setup
from torch.utils import cpp_extension

# Architectures built by default, when the toolkit supports them.
DEFAULT_ARCHS = ["7.5", "8.0", "8.6", "8.9", "9.0", "10.0", "12.0"]

TORCH_LIB = Path(torch.__file__).parent / "lib"


def build_variant():
    variant = os.environ.get("TESSVAR_BUILD", "auto").lower()
    if variant not in ("auto", "cuda", "cpu"):
        raise SystemExit(f"TESSVAR_BUILD must be auto, cuda or cpu, not {variant!r}")
    cuda_ready = cpp_extension.CUDA_HOME is not None and torch.version.cuda is not None
    if variant == "cuda" and not cuda_ready:
        raise SystemExit("TESSVAR_BUILD=cuda needs a CUDA toolkit and a torch built with CUDA")
    return "cuda" if variant == "cuda" or (variant == "auto" and cuda_ready) else "cpu"


def default_arch_list():
    nvcc = Path(cpp_extension.CUDA_HOME) / "bin" / "nvcc"
    listed = subprocess.run([str(nvcc), "--list-gpu-arch"], capture_output=True, text=True,
                            check=True).stdout
    supported = {f"{m[:-1]}.{m[-1]}" for m in re.findall(r"compute_(\d+)", listed)}
    archs = [arch for arch in DEFAULT_ARCHS if arch in supported]
    if not archs:
        raise SystemExit(f"nvcc supports none of {DEFAULT_ARCHS}; set TORCH_CUDA_ARCH_LIST")
    return ";".join(archs) + "+PTX"


def extension():
    variant = build_variant()
    sources = [str(p) for p in sorted(Path("csrc").glob("*.cpp")) + sorted(Path("csrc/cpu").glob("*.cpp"))]
    # Correctly rounded arithmetic as written: no relaxed float math, no FMA contraction on the host.
    cxx = ["-O3", "-ffp-contract=off", "-fopenmp"]
    link = ["-fopenmp", f"-Wl,-rpath,{TORCH_LIB}"]
    if variant == "cpu":
        return cpp_extension.CppExtension("tessvar", sources, extra_compile_args={"cxx": cxx},
                                          extra_link_args=link)
    os.environ.setdefault("TORCH_CUDA_ARCH_LIST", default_arch_list())
    print(f"tessvar: CUDA build for {os.environ['TORCH_CUDA_ARCH_LIST']}")
    return cpp_extension.CUDAExtension(
        "tessvar", sources + ["csrc/cuda/launch_cuda.cu"],
        extra_compile_args={"cxx": cxx + ["-DWITH_CUDA"], "nvcc": ["-O3", "-DWITH_CUDA"]},
        extra_link_args=link)


setup(ext_modules=[extension()], cmdclass={"build_ext": cpp_extension.BuildExtension})
