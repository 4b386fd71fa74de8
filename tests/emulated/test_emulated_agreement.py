"""tests/test_cuda_agreement.py with the emulated build as its CUDA path: the CUDA kernels run on
the host against the CPU layer of tessvar itself."""

import pytest
import torch

from tests.test_cuda_agreement import (
    CudaPath, test_forward_agrees_on_cuda_within_the_conditioning,
    test_neighbors_are_identical_on_cuda, test_reproject_gradients_agree_on_cuda,
    test_reproject_is_bit_identical_on_cuda)

from . import module

# The tests not taken need two CUDA devices or a CUDA stream.


@pytest.fixture
def cuda_path():
    return CudaPath(module(), torch.device("cpu"))
