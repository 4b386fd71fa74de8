"""Builds (once, cached under build/emulated) tessvar with its CUDA kernels run on the host.

One shared object holds three modules: `module()` is tessvar itself, whose CPU tensors take the
CUDA code path (host functions, launch shapes, kernels); `probe()` has the functions of
tests/probe over that path; `runtime()` sets the launch shape and the block order, counts the
host synchronisations and checks the emulation itself.
"""

import functools
import importlib.machinery
import importlib.util
import tomllib
from pathlib import Path

from torch.utils import cpp_extension

from tests.probe import library_sources

ROOT = Path(__file__).resolve().parents[2]
CSRC = ROOT / "csrc"
EMULATION = CSRC / "backends" / "cuda" / "emulation"


@functools.cache
def module():
    sources = [*library_sources(), *sorted((CSRC / "binding").glob("*.cpp")),
               *sorted(EMULATION.parent.glob("*.cpp")), *sorted(EMULATION.glob("*.cpp")),
               Path(__file__).with_name("entry_points.cpp")]
    build = ROOT / "build" / "emulated"
    build.mkdir(parents=True, exist_ok=True)
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    flags = ["-O3", "-ffp-contract=off", "-fopenmp", "-DTESSVAR_EMULATED_CUDA",
             f"-DTESSVAR_VERSION={version}",
             "-include", str(EMULATION / "kernel_language.h")]
    return cpp_extension.load(
        name="tessvar_emulated", sources=[str(s) for s in sources], build_directory=str(build),
        extra_include_paths=[str(CSRC), str(CSRC / "include")], extra_cflags=flags, extra_ldflags=["-fopenmp"])


def _sibling(name):
    """Another module of the shared object that holds tessvar_emulated."""
    path = module().__file__
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    sibling = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location(name, path, loader=loader))
    loader.exec_module(sibling)
    return sibling


@functools.cache
def probe():
    return _sibling("tessvar_emulated_probe")


@functools.cache
def runtime():
    return _sibling("tessvar_emulated_runtime")
