"""tests/test_reproject.py, run against the CUDA kernels of the emulated build."""

from .suites import rebound

globals().update(rebound("test_reproject"))
