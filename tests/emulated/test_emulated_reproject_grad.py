"""tests/test_reproject_grad.py, its backward run on the CUDA kernels of the emulated build."""

from .suites import rebound

globals().update(rebound("test_reproject_grad"))
