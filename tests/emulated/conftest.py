"""The emulated build runs its CUDA kernels on the host: its suites take CPU tensors only."""

import pytest
import torch


@pytest.fixture(scope="session")
def device():
    return torch.device("cpu")
