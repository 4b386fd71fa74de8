"""scripts/test.sh runs every stage even when one fails, ends with one line per stage and exits
non-zero when any failed. Run on a copy whose stages are stand-ins that record that they ran."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STAGES = ["scripts/setup.sh", ".venv/bin/python", "tests/cpp/run.sh"]


@pytest.mark.parametrize("failing", [None, *STAGES], ids=["none", "set-up", "pytest", "c++"])
def test_every_stage_runs_and_is_reported(tmp_path, failing):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "test.sh", tmp_path / "scripts" / "test.sh")
    for path in STAGES:
        stand_in = tmp_path / path
        stand_in.parent.mkdir(parents=True, exist_ok=True)
        status = 3 if path == failing else 0
        stand_in.write_text(f'#!/bin/sh\necho "$0 $*" >> "{tmp_path}/ran"\nexit {status}\n')
        stand_in.chmod(0o755)
    result = subprocess.run([tmp_path / "scripts" / "test.sh", "-k", "fast"], capture_output=True,
                            text=True)
    ran = (tmp_path / "ran").read_text().splitlines()
    assert [line.split()[0] for line in ran] == STAGES
    assert ran[1].endswith("-m pytest -k fast")
    summary = result.stdout.split("test stages:\n", 1)[1].splitlines()
    assert [line.split()[0] for line in summary] == [
        "FAILED" if path == failing else "passed" for path in STAGES]
    assert result.returncode == (0 if failing is None else 1)
