"""Builds tessvar: the operator library and the Python module on top of it.

The library (tessvar/lib/libtessvar.so) holds the operators and everything below them and links
libtorch only, not libtorch_python or libpython, so C++ programs link it and torch.ops.load_library
loads it. The Python module (tessvar/tessvar.*.so) is the binding: the three functions, the
interpreter check, and what needs Python. The wheel also carries the C++ API header
(tessvar/include/tessvar/tessvar.h) and a CMake package (tessvar/share/cmake/tessvar) that gives
the target tessvar::tessvar.

TESSVAR_BUILD picks the variant: "cuda", "cpu" or "auto" (the default). Auto builds CUDA when a
CUDA toolkit is found and the installed torch was built with CUDA; no GPU is needed to build.
TORCH_CUDA_ARCH_LIST, when set, gives the device architectures; otherwise the build targets the
architectures below that the installed toolkit supports, with PTX of the newest of them.

The module is built against the torch that this build imports, and the wheel requires that torch
release (major.minor) and records it beside the module; tessvar/__init__.py checks the record on
import. The module finds the library beside it, and both find torch's libraries relative to their
own place in site-packages.
"""

import json
import os
import re
import subprocess
import sys
import sysconfig
from importlib import metadata
from pathlib import Path

# The module is compiled for the interpreter that builds it, and its import refuses any other. It
# builds for the CPython releases that the pinned torch release has wheels for. pip reads the
# package's requires-python only after a metadata build, and some tools not at all: stop here,
# before torch is imported or anything is built.
PYTHONS = ((3, 11), (3, 14))
if not PYTHONS[0] <= sys.version_info[:2] <= PYTHONS[1]:
    oldest, newest = (f"{major}.{minor}" for major, minor in PYTHONS)
    raise SystemExit(
        f"tessvar builds for Python {oldest} to {newest} only, and this interpreter is Python "
        f"{'.'.join(map(str, sys.version_info[:3]))} ({sys.executable}): run the build with one "
        f"of those, for example `python{newest} -m pip install --no-build-isolation .`")

import tomllib  # noqa: E402  (Python 3.11 on)

import torch  # noqa: E402
from setuptools import setup  # noqa: E402
from torch.utils import cpp_extension  # noqa: E402

# Architectures built by default, when the toolkit supports them.
DEFAULT_ARCHS = ["7.5", "8.0", "8.6", "8.9", "9.0", "10.0", "12.0"]

# Extension names; the build writes the library "tessvar.lib.tessvar" as tessvar/lib/libtessvar.so.
LIBRARY, BINDING = "tessvar.lib.tessvar", "tessvar.tessvar"
LIBRARY_FILE = "libtessvar.so"
# One folder per layer below csrc/, each calling only those after it: binding (the Python
# module), operators, host (the host functions), backends (cpu/, cuda/), math; include/ holds the
# C++ API. Sources include each other by their path below csrc/.
CSRC = Path("csrc")
BINDING_SOURCES = sorted((CSRC / "binding").glob("*.cpp"))
CUDA_BACKEND = CSRC / "backends" / "cuda"
PUBLIC_HEADERS = CSRC / "include"
INCLUDE_DIRS = [str(CSRC.resolve()), str(PUBLIC_HEADERS.resolve())]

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


def runpath(variant, depth):
    """Library directories relative to a shared object `depth` folders below site-packages:
    torch's own, and for the CUDA variant the one holding the CUDA runtime of torch's pip build,
    if it has one."""
    folders = [SITE_PACKAGES / "torch" / "lib"]
    if variant == "cuda":
        folders += sorted({p.parent for p in SITE_PACKAGES.glob("nvidia/*/lib/libcudart.so.*")})
    up = "/..".join([""] * (depth + 1))
    return ":".join(f"$ORIGIN{up}/" + str(f.relative_to(SITE_PACKAGES)) for f in folders)


# A bare token, made a string by the code that uses it: quotes would not survive the shell that
# the build runs the compiler through.
DEFINES = [f"-DTESSVAR_VERSION={VERSION}"]


def compile_flags():
    # Correctly rounded arithmetic as written: no relaxed float math, no FMA contraction on the
    # host. AT_PER_OPERATOR_HEADERS: a unit that includes the headers of the operators it calls
    # gets only those, not the declarations of every operator.
    cxx = ["-O3", "-ffp-contract=off", "-fopenmp", "-DAT_PER_OPERATOR_HEADERS"] + DEFINES
    # The interpreter's flags ask for debug information, which doubles the time of each host unit;
    # a build with its own CFLAGS (the sanitizer build) decides for itself.
    if "CFLAGS" not in os.environ:
        cxx.append("-g0")
    return cxx


# Flags of the CUDA unit, beside those the tensor library's extension build adds. No contraction
# on the device either: a kernel rounds each product and sum as the CPU layer does, so results
# agree bit for bit; the fused multiply-adds that code asks for (fmaf, __fmaf_rn) stay fused.
NVCC_FLAGS = ["-O3", "--fmad=false", "-DWITH_CUDA"] + DEFINES


def library(variant):
    """The operators and everything below them, linked against libtorch alone."""
    # Every unit but the binding's; the CUDA backend's only in the CUDA variant.
    sources = [str(p) for p in sorted(CSRC.rglob("*.cpp"))
               if not p.is_relative_to(CSRC / "binding") and not p.is_relative_to(CUDA_BACKEND)]
    # site-packages/tessvar/lib/: two folders down. The soname lets programs that link the library
    # record it by name and find it through their own run path.
    link = ["-fopenmp", "-Wl,--enable-new-dtags", f"-Wl,-rpath,{runpath(variant, 2)}",
            f"-Wl,-soname,{LIBRARY_FILE}"]
    cxx = compile_flags()
    if variant == "cpu":
        ext = cpp_extension.CppExtension(LIBRARY, sources, include_dirs=INCLUDE_DIRS,
                                         extra_compile_args={"cxx": cxx}, extra_link_args=link)
    else:
        ext = cpp_extension.CUDAExtension(
            LIBRARY, sources + [str(p) for p in sorted(CUDA_BACKEND.glob("*.cpp"))] +
            [str(CUDA_BACKEND / "launch_cuda.cu")], include_dirs=INCLUDE_DIRS,
            extra_compile_args={"cxx": cxx + ["-DWITH_CUDA"],
                                "nvcc": NVCC_FLAGS},
            extra_link_args=link)
    ext.libraries.remove("torch_python")
    return ext


def binding(variant):
    """The Python module, linked against the library beside it (site-packages/tessvar/lib/)."""
    link = ["-Wl,--enable-new-dtags", f"-Wl,-rpath,$ORIGIN/lib:{runpath(variant, 1)}"]
    return cpp_extension.CppExtension(
        BINDING, [str(p) for p in BINDING_SOURCES], include_dirs=INCLUDE_DIRS,
        libraries=[LIBRARY_FILE[3:-3]], extra_compile_args={"cxx": compile_flags()},
        extra_link_args=link)


CMAKE_PACKAGE = Path("cmake")


class BuildWithRecord(cpp_extension.BuildExtension):
    """Builds the library before the module, which links it. Writes build.json beside the module:
    the torch it was built against and the variant; puts the C++ header and the CMake package
    beside them. With --build-lib or --inplace the folder also gets the package's Python files (the
    loader), so it imports as is."""

    # The library's file is named as a library. Where the build writes it, distutils asks for the
    # path by the extension's name; where an in-place build copies it to, setuptools asks for the
    # file name by the full name.
    def get_ext_fullpath(self, ext_name):
        path = super().get_ext_fullpath(ext_name)
        return os.path.join(os.path.dirname(path), LIBRARY_FILE) if ext_name == LIBRARY else path

    def get_ext_filename(self, fullname):
        name = super().get_ext_filename(fullname)
        return os.path.join(os.path.dirname(name), LIBRARY_FILE) if fullname == LIBRARY else name

    def copy_extensions_to_source(self):
        # No source lives in the library's folder (tessvar/lib/): only a build makes it.
        package = LIBRARY.rpartition(".")[0]
        os.makedirs(self.get_finalized_command("build_py").get_package_dir(package), exist_ok=True)
        super().copy_extensions_to_source()

    def build_extension(self, ext):
        if ext.name == BINDING:
            ext.library_dirs.append(os.path.dirname(self.get_ext_fullpath(LIBRARY)))
        super().build_extension(ext)

    def run(self):
        super().run()  # with --inplace, this builds in the build folder and copies the module
        folder = Path(self.get_ext_fullpath("tessvar.tessvar")).parent
        cuda = VARIANT == "cuda"
        record = {"version": VERSION, "torch": torch.__version__, "variant": VARIANT,
                  "cuda": torch.version.cuda if cuda else None,
                  "cuda_archs": os.environ["TORCH_CUDA_ARCH_LIST"] if cuda else None}
        (folder / "build.json").write_text(json.dumps(record, indent=1) + "\n")
        self.copy_tree(str(PUBLIC_HEADERS), str(folder / "include"))
        cmake = folder / "share" / "cmake" / "tessvar"
        cmake.mkdir(parents=True, exist_ok=True)
        for template in sorted(CMAKE_PACKAGE.glob("*.cmake.in")):
            text = (template.read_text().replace("@TESSVAR_VERSION@", VERSION)
                    .replace("@TESSVAR_VARIANT@", VARIANT))
            (cmake / template.name.removesuffix(".in")).write_text(text)
        for loader in sorted(Path("tessvar").glob("*.py")):
            if loader.resolve() != (folder / loader.name).resolve():
                self.copy_file(str(loader), str(folder / loader.name))


# Imported (scripts/kernel_resources.py reads the architectures and flags), nothing is built.
if __name__ == "__main__":
    VARIANT = build_variant()
    refuse_replacing_the_users_torch()
    if VARIANT == "cuda":
        os.environ.setdefault("TORCH_CUDA_ARCH_LIST", default_arch_list())
        print(f"tessvar: CUDA build for {os.environ['TORCH_CUDA_ARCH_LIST']}, against torch "
              f"{torch.__version__}", flush=True)
    else:
        print(f"tessvar: CPU-only build, against torch {torch.__version__}", flush=True)

    setup(ext_modules=[library(VARIANT), binding(VARIANT)],
          cmdclass={"build_ext": BuildWithRecord}, install_requires=[f"torch=={TORCH_RELEASE}.*"])
