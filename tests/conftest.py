"""The device every behaviour test builds its tensors on: the CPU always, and each CUDA device
when one is present. On a machine with a GPU and the CUDA build, `scripts/test.sh` runs every
such test on the CPU and on each GPU; elsewhere the CUDA cases are skipped with the reason."""

import functools

import pytest
import torch

import tessvar


@functools.cache
def _cuda_skip_reason():
    if not torch.cuda.is_available():
        return "no CUDA device on this machine"
    empty = torch.zeros(0, dtype=torch.int64, device="cuda")
    try:
        tessvar.reproject(torch.zeros(1, 7, device="cuda"), torch.zeros(1, 3, 2, 2, device="cuda"),
                          torch.zeros(1, 4, device="cuda"), empty, empty, empty)
    except RuntimeError as error:
        if "without CUDA" in str(error):
            return "tessvar was built without CUDA (TESSVAR_BUILD=cpu)"
        raise
    return None


CUDA_CASES = max(torch.cuda.device_count(), 1)


@pytest.fixture(scope="session", params=["cpu"] + [f"cuda:{n}" for n in range(CUDA_CASES)])
def device(request):
    if request.param.startswith("cuda") and _cuda_skip_reason():
        pytest.skip(f"CUDA case skipped: {_cuda_skip_reason()}")
    return torch.device(request.param)
