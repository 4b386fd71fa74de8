"""Builds the tessvar extension module.

TESSVAR_BUILD picks the variant: "cuda", "cpu" or "auto" (the default). Auto builds CUDA when a
CUDA toolkit is found and the installed torch was built with CUDA; no GPU is needed to build.
TORCH_CUDA_ARCH_LIST, when set, gives the device architectures; otherwise the build targets the
architectures below that the installed toolkit supports, with PTX of the newest of them.

The module is built against the torch that this build imports, and the wheel requires that torch
release (major.minor) and records it beside the module; tessvar/__init__.py checks the record on
import. The module finds torch's libraries relative to its own place in site-packages.
"""

import json
import os
import re
import subprocess
import sys
import sysconfig
from importlib import metadata
from pathlib import Path

# The module is compiled for one interpreter, and its import refuses any other. pip reads the
# package's requires-python only after a metadata build, and some tools not at all: stop here,
# before torch is imported or anything is built.
PYTHON = (3, 11)
if sys.version_info[:2] != PYTHON:
    raise SystemExit(
        f"tessvar builds for Python {PYTHON[0]}.{PYTHON[1]} only, and this interpreter is Python "
        f"{'.'.join(map(str, sys.version_info[:3]))} ({sys.executable}): run the build with Python "
        f"{PYTHON[0]}.{PYTHON[1]}, for example `python{PYTHON[0]}.{PYTHON[1]} -m pip install "
        "--no-build-isolation .`")

import tomllib  # noqa: E402  (Python 3.11 on)

import torch  # noqa: E402
from setuptools import setup  # noqa: E402
from torch.utils import cpp_extension  # noqa: E402

# Architectures built by default, when the toolkit supports them.
DEFAULT_ARCHS = ["7.5", "8.0", "8.6", "8.9", "9.0", "10.0", "12.0"]

VERSION = tomllib.loads(Path("pyproject.toml").read_text())["project"]["version"]
TORCH_RELEASE = ".".join(torch.__version__.split("+")[0].split(".")[:2])
SITE_PACKAGES = Path(torch.__file__).parent.parent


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


def refuse_replacing_the_users_torch():
    """An isolated build (plain `pip install .`) gets its own torch; pip would then replace the
    torch of the environment it installs into when that is another release. Stop instead."""
    target = Path(sysconfig.get_path("purelib"))
    if target == SITE_PACKAGES:
        return
    present = [d.version for d in metadata.distributions(path=[str(target)])
               if (d.metadata["Name"] or "").lower() == "torch"]
    if present and not present[0].startswith(TORCH_RELEASE + "."):
        raise SystemExit(
            f"tessvar: this environment has torch {present[0]}, but pip's isolated build uses "
            f"torch {torch.__version__}, and installing would replace yours. Build against your "
            f"torch instead: pip install --no-build-isolation .  (with setuptools and ninja "
            f"installed here)")


def runpath(variant):
    """Library directories relative to the module (site-packages/tessvar/): torch's own, and for
    the CUDA variant the one holding the CUDA runtime of torch's pip build, if it has one."""
    folders = [SITE_PACKAGES / "torch" / "lib"]
    if variant == "cuda":
        folders += sorted({p.parent for p in SITE_PACKAGES.glob("nvidia/*/lib/libcudart.so.*")})
    return ":".join("$ORIGIN/../" + str(f.relative_to(SITE_PACKAGES)) for f in folders)


def extension(variant):
    sources = [str(p) for p in sorted(Path("csrc").glob("*.cpp")) + sorted(Path("csrc/cpu").glob("*.cpp"))]
    # A bare token, made a string by the code that uses it: quotes would not survive the shell
    # that the build runs the compiler through.
    defines = [f"-DTESSVAR_VERSION={VERSION}"]
    # Correctly rounded arithmetic as written: no relaxed float math, no FMA contraction on the host.
    # AT_PER_OPERATOR_HEADERS: a unit that includes the headers of the operators it calls gets
    # only those, not the declarations of every operator.
    cxx = ["-O3", "-ffp-contract=off", "-fopenmp", "-DAT_PER_OPERATOR_HEADERS"] + defines
    # The interpreter's flags ask for debug information, which doubles the time of each host unit;
    # a build with its own CFLAGS (the sanitizer build) decides for itself.
    if "CFLAGS" not in os.environ:
        cxx.append("-g0")
    link = ["-fopenmp", "-Wl,--enable-new-dtags", f"-Wl,-rpath,{runpath(variant)}"]
    if variant == "cpu":
        return cpp_extension.CppExtension("tessvar.tessvar", sources,
                                          extra_compile_args={"cxx": cxx}, extra_link_args=link)
    return cpp_extension.CUDAExtension(
        "tessvar.tessvar", sources + ["csrc/cuda/launch_cuda.cu"],
        extra_compile_args={"cxx": cxx + ["-DWITH_CUDA"], "nvcc": ["-O3", "-DWITH_CUDA"] + defines},
        extra_link_args=link)


class BuildWithRecord(cpp_extension.BuildExtension):
    """Writes build.json beside the module: the torch it was built against and the variant. With
    --build-lib or --inplace the folder also gets the package's loader, so it imports as is."""

    def run(self):
        super().run()  # with --inplace, this builds in the build folder and copies the module
        folder = Path(self.get_ext_fullpath("tessvar.tessvar")).parent
        cuda = VARIANT == "cuda"
        record = {"version": VERSION, "torch": torch.__version__, "variant": VARIANT,
                  "cuda": torch.version.cuda if cuda else None,
                  "cuda_archs": os.environ["TORCH_CUDA_ARCH_LIST"] if cuda else None}
        (folder / "build.json").write_text(json.dumps(record, indent=1) + "\n")
        loader = Path("tessvar/__init__.py").resolve()
        if loader != (folder / "__init__.py").resolve():
            self.copy_file(str(loader), str(folder / "__init__.py"))


VARIANT = build_variant()
refuse_replacing_the_users_torch()
if VARIANT == "cuda":
    os.environ.setdefault("TORCH_CUDA_ARCH_LIST", default_arch_list())
    print(f"tessvar: CUDA build for {os.environ['TORCH_CUDA_ARCH_LIST']}, against torch "
          f"{torch.__version__}", flush=True)
else:
    print(f"tessvar: CPU-only build, against torch {torch.__version__}", flush=True)

setup(ext_modules=[extension(VARIANT)], cmdclass={"build_ext": BuildWithRecord},
      install_requires=[f"torch=={TORCH_RELEASE}.*"])
