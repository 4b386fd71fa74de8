"""tests/test_assembly.py, run against the CUDA kernels of the emulated build."""

from .suites import rebound

globals().update(rebound("test_assembly"))
