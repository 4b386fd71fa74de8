"""Runs a test's case in a fresh interpreter, so that a crash fails that test, not the suite."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# Under scripts/sanitize.sh the sanitizer runtime is preloaded into every child too. Its allocator
# aborts where an allocation would fail, and its shadow memory fills any cap on the address space,
# so the tests that reserve or refuse very large allocations are skipped there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_child(code):
    """The finished child process of `code` (dedented), run from the repository root."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT,
                          capture_output=True, text=True, timeout=600)
