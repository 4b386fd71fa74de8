"""The README's Python quick start runs as printed, refines its scene back to the truth, and
prints what the README says it prints."""

import contextlib
import io
import re
from pathlib import Path

import torch

README = Path(__file__).resolve().parent.parent / "README.md"
# Measured spread: the largest inverse-depth error after the quick start is 3.3e-7 to 4.6e-7
# across MKL code paths, thread counts and the dense and block-sparse CPU solves (the pose error
# 1.2e-7, one rounding step of 1.0): the float32 residuals carry rounding of about 2e-5 px, which
# the depth Jacobian (about 40 px per unit of inverse depth) turns into a few 1e-7. The README's
# bound of 1e-6 leaves a margin of 2.2.
BOUND = 1e-6


def test_quick_start_runs_converges_and_prints_what_the_readme_says():
    text = README.read_text().split("## Python quick start", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    scope, printed = {}, io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, "README quick start", "exec"), scope)
    torch.testing.assert_close(scope["poses"], scope["true_poses"], rtol=0, atol=BOUND)
    torch.testing.assert_close(scope["patches"], scope["true_patches"], rtol=0, atol=BOUND)
    assert scope["prev_edges"][0] == -1 and scope["next_edges"][0] == 1
    # The output the README quotes has the printed form, and the bound it states is this one.
    output = r"tensor\(\d\.\d{4}e-0\d\) tensor\(\d\.\d{4}e-0\d\)"
    assert re.fullmatch(output, printed.getvalue().strip())
    quoted = re.sub(r"\s+", " ", text.split("```", 2)[2])
    assert re.search(output, quoted)
    assert f"both values stay below {BOUND:.0e}".replace("e-06", "e-6") in quoted
