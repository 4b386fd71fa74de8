"""The package's loader: a module built against another torch release, or not built at all, is
refused with a plain ImportError before the compiled module is loaded."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import torch

LOADER = Path(__file__).resolve().parent.parent / "tessvar" / "__init__.py"
RELEASE = ".".join(torch.__version__.split("+")[0].split(".")[:2])


def import_error(tmp_path, record):
    """The last line of what `import tessvar` prints with only the package's Python files, the
    loader (and `record` as its build.json), on the path; no compiled module is there to load."""
    package = tmp_path / "tessvar"
    package.mkdir()
    for source in LOADER.parent.glob("*.py"):
        shutil.copy(source, package / source.name)
    if record is not None:
        (package / "build.json").write_text(json.dumps(record))
    # -P -S and a bare path: the clone's tessvar is not on it. With a record, the loader uses
    # its own folder and needs torch's; without one it would take an installed tessvar there.
    path = [tmp_path] + ([Path(torch.__file__).parent.parent] if record is not None else [])
    run = subprocess.run([sys.executable, "-P", "-S", "-c", "import tessvar"], cwd=tmp_path,
                         env={"PYTHONPATH": ":".join(map(str, path))},
                         capture_output=True, text=True)
    assert run.returncode != 0
    return run.stderr.strip().splitlines()[-1]


@pytest.mark.parametrize("built", ["2.14.0", "1.16.0+cu118", "3.16.0"])
def test_another_torch_release_is_refused_by_name(tmp_path, built):
    release = ".".join(built.split("+")[0].split(".")[:2])
    record = {"torch": built, "variant": "cpu", "cuda": None}
    message = import_error(tmp_path, record)
    assert message.startswith(f"ImportError: tessvar was built against torch {release}, found "
                              f"{RELEASE} ({torch.__version__.split('+')[0]}")
    assert "rebuild with `pip install --no-build-isolation" in message


def test_same_release_passes_the_check_and_then_needs_the_module(tmp_path):
    """A patch release or another local build tag of the same release is accepted; what fails
    next is the missing compiled module, not the pairing."""
    record = {"torch": f"{RELEASE}.99+other", "variant": "cpu", "cuda": None}
    assert "built against" not in import_error(tmp_path, record)


def test_unbuilt_sources_say_how_to_build(tmp_path):
    assert "tessvar is not built" in import_error(tmp_path, None)
