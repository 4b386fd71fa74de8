"""Builds (once, cached under build/probe) the test-only module that exposes internal buffers."""

import functools
from pathlib import Path

from torch.utils import cpp_extension

ROOT = Path(__file__).resolve().parents[2]
CSRC = ROOT / "csrc"


def library_sources():
    """The units of the operator library: all below csrc/ but the Python binding's and the CUDA
    backend's."""
    return [p for p in sorted(CSRC.rglob("*.cpp")) if not p.is_relative_to(CSRC / "binding")
            and not p.is_relative_to(CSRC / "backends" / "cuda")]


@functools.cache
def load():
    sources = [Path(__file__).with_name("probe.cpp"), *library_sources()]
    build = ROOT / "build" / "probe"
    build.mkdir(parents=True, exist_ok=True)
    return cpp_extension.load(
        name="tessvar_probe", sources=[str(s) for s in sources], build_directory=str(build),
        extra_include_paths=[str(CSRC), str(CSRC / "include")],
        extra_cflags=["-O3", "-ffp-contract=off", "-fopenmp"], extra_ldflags=["-fopenmp"])
