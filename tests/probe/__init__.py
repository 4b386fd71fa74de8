"""Builds (once, cached under build/probe) the test-only module that exposes internal buffers.

The probe and the bench's stage timer are compiled alone and linked against the installed
operator library (tessvar/lib/libtessvar.so), which exports the CPU layer they call: the library
is compiled once, by the package build."""

import contextlib
import functools
from pathlib import Path

import tessvar
from torch.utils import cpp_extension

ROOT = Path(__file__).resolve().parents[2]
CSRC = ROOT / "csrc"
LIBRARY = Path(tessvar.__file__).parent / "lib"


def library_sources():
    """The units of the operator library: all below csrc/ but the Python binding's and the CUDA
    backend's."""
    return [p for p in sorted(CSRC.rglob("*.cpp")) if not p.is_relative_to(CSRC / "binding")
            and not p.is_relative_to(CSRC / "backends" / "cuda")]


def against_library(name, sources, build):
    """The module `name` compiled from `sources` (under build/`build`) and linked against the
    installed operator library, with the library's headers and floating-point flags."""
    folder = ROOT / "build" / build
    folder.mkdir(parents=True, exist_ok=True)
    return cpp_extension.load(
        name=name, sources=[str(s) for s in sources], build_directory=str(folder),
        extra_include_paths=[str(CSRC), str(CSRC / "include")],
        extra_cflags=["-O3", "-ffp-contract=off"],
        extra_ldflags=[f"-L{LIBRARY}", "-ltessvar", f"-Wl,-rpath,{LIBRARY}"])


@functools.cache
def load():
    return against_library("tessvar_probe", [Path(__file__).with_name("probe.cpp")], "probe")


def builds_of_this_cpu():
    """The names of the builds of the CPU layer's hot loops that this CPU runs, narrowest first."""
    p = load()
    with builds_up_to("avx512"):
        widest = int(p.widest_build())
    return [name for name, build in p.Build.__members__.items() if int(build) <= widest]


@contextlib.contextmanager
def builds_up_to(name):
    """The CPU layer's hot loops take no build wider than the one named ("baseline", "avx2",
    "avx512") inside the block, and the widest this CPU has after it."""
    p = load()
    p.limit_widest_build(getattr(p.Build, name))
    try:
        yield
    finally:
        p.limit_widest_build(p.Build.avx512)
