"""The README's Python quick start runs as printed and refines its scene back to the truth."""

import re
from pathlib import Path

import torch

README = Path(__file__).resolve().parent.parent / "README.md"


def test_quick_start_runs_and_converges():
    quick_start = README.read_text().split("## Python quick start", 1)[1]
    code = re.search(r"```python\n(.*?)```", quick_start, re.S).group(1)
    scope = {}
    exec(compile(code, "README quick start", "exec"), scope)
    torch.testing.assert_close(scope["poses"], scope["true_poses"], rtol=0, atol=1e-5)
    torch.testing.assert_close(scope["patches"], scope["true_patches"], rtol=0, atol=1e-5)
    assert scope["prev_edges"][0] == -1 and scope["next_edges"][0] == 1
