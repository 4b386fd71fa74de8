"""The device sine and cosine (csrc/math/device_trig.h) give the CUDA library's sinf and cosf bit
for bit: both run on the host, the library's lowered from libdevice, on a fixed sample of floats.
`python -m tests.device_trig` runs the same comparison on all 2^32 floats."""

import subprocess

import pytest

from tests import device_trig

# Odd, so that the sample passes through every residue of the low mantissa bits.
STRIDE = 61


@pytest.fixture(scope="module")
def compare(tmp_path_factory):
    if device_trig.missing():
        pytest.skip(device_trig.missing())
    return device_trig.build(tmp_path_factory.mktemp("device_trig"))


def test_device_trig_matches_the_cuda_library(compare):
    run = subprocess.run([str(compare), "2", "sample", str(STRIDE)], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert " 0 mismatches" in run.stdout
