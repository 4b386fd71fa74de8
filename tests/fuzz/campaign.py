"""A longer fuzz campaign: python tests/fuzz/campaign.py CASES [SEED] [pytest arguments...]

Runs every property of the fuzz suite for CASES cases each, from SEED (random when omitted, and
printed so that a failure can be replayed), and prints how many cases ran.
"""

import os
import random
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def main(argv):
    if not argv or not argv[0].isdigit():
        sys.exit(__doc__)
    cases = argv[0]
    seed = argv[1] if len(argv) > 1 and argv[1].isdigit() else str(random.randrange(2**32))
    extra = argv[2:] if len(argv) > 1 and argv[1].isdigit() else argv[1:]
    print(f"fuzz campaign: {cases} cases per property, seed {seed}", flush=True)
    run = subprocess.Popen(
        [sys.executable, "-m", "pytest", "tests/fuzz", "-p", "no:cacheprovider",
         f"--hypothesis-seed={seed}", "--hypothesis-show-statistics", *extra],
        cwd=ROOT, env=dict(os.environ, TESSVAR_FUZZ_CASES=cases), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True)
    ran = 0
    for line in run.stdout:
        print(line, end="", flush=True)
        ran += sum(int(n) + int(f) for n, f in re.findall(r"(\d+) passing, (\d+) failing", line))
    run.wait()
    print(f"fuzz cases run: {ran}; pytest exit status {run.returncode}; seed {seed}")
    return run.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
