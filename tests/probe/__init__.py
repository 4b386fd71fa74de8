"""Builds (once, cached under build/probe) the test-only module that exposes internal buffers."""

import functools
from pathlib import Path

from torch.utils import cpp_extension

ROOT = Path(__file__).resolve().parents[2]
CSRC = ROOT / "csrc"


@functools.cache
def load():
    sources = [Path(__file__).with_name("probe.cpp"), *sorted((CSRC / "cpu").glob("*.cpp"))]
    sources += [p for p in sorted(CSRC.glob("*.cpp")) if p.name != "module.cpp"]
    build = ROOT / "build" / "probe"
    build.mkdir(parents=True, exist_ok=True)
    return cpp_extension.load(
        name="tessvar_probe", sources=[str(s) for s in sources], build_directory=str(build),
        extra_include_paths=[str(CSRC), str(CSRC / "include")],
        extra_cflags=["-O3", "-ffp-contract=off", "-fopenmp"], extra_ldflags=["-fopenmp"])
