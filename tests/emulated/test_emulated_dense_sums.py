"""tests/test_dense_sums.py, run against the CUDA kernels of the emulated build."""

from .suites import rebound

globals().update(rebound("test_dense_sums"))
