"""The package's loader: a module built for another interpreter, against another torch release or
another CUDA major version, or not built at all, is refused with a plain ImportError before the
compiled module is loaded."""

import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch

ROOT = Path(__file__).resolve().parent.parent
LOADER = ROOT / "tessvar" / "__init__.py"
RELEASE = ".".join(torch.__version__.split("+")[0].split(".")[:2])
# The file name a build for this interpreter gives the module (tessvar.cpython-311-...so).
MODULE = "tessvar" + importlib.machinery.EXTENSION_SUFFIXES[0]
# What the loader says once every check has passed and it loads the stand-in module: an empty
# file, which the dynamic linker refuses.
LOADED = "file too short"


def fake_torch(folder, version, cuda):
    """A torch package of nothing but its version.py, written as torch writes it."""
    (folder / "torch").mkdir(parents=True)
    (folder / "torch" / "__init__.py").write_text("")
    (folder / "torch" / "version.py").write_text(textwrap.dedent(f"""\
        from typing import Optional

        __all__ = ['__version__', 'debug', 'cuda']
        __version__ = {version!r}
        debug = False
        cuda: Optional[str] = {cuda!r}
    """))
    return folder


def import_error(tmp_path, record, module=MODULE, torch_folder=None, before=""):
    """The last line of what `import tessvar` prints with only the package's Python files (the
    loader, with `record` as its
    build.json and an empty file named `module` as its compiled module) on the path, after the
    Python code `before`; torch is the one of `torch_folder`, else the suite's."""
    package = tmp_path / "tessvar"
    package.mkdir()
    for source in LOADER.parent.glob("*.py"):
        shutil.copy(source, package / source.name)
    if record is not None:
        (package / "build.json").write_text(json.dumps(record))
    if module is not None:
        (package / module).write_bytes(b"")
    # -P -S and a bare path: the clone's tessvar is not on it. With a record, the loader uses
    # its own folder and needs torch's; without one it would take an installed tessvar there.
    torch_folder = torch_folder or Path(torch.__file__).parent.parent
    path = [tmp_path] + ([torch_folder] if record is not None else [])
    run = subprocess.run([sys.executable, "-P", "-S", "-c", before + "\nimport tessvar"],
                         cwd=tmp_path, env={"PYTHONPATH": ":".join(map(str, path))},
                         capture_output=True, text=True)
    assert run.returncode != 0
    return run.stderr.strip().splitlines()[-1]


def record(torch_version=torch.__version__, variant="cpu", cuda=None):
    return {"torch": torch_version, "variant": variant, "cuda": cuda}


@pytest.mark.parametrize("built", ["2.14.0", "1.16.0+cu118", "3.16.0"])
def test_another_torch_release_is_refused_by_name(tmp_path, built):
    release = ".".join(built.split("+")[0].split(".")[:2])
    message = import_error(tmp_path, record(built))
    assert message.startswith(f"ImportError: tessvar was built against torch {release}, found "
                              f"{RELEASE} ({torch.__version__.split('+')[0]}")
    assert "rebuild with `pip install --no-build-isolation" in message


def test_same_release_passes_the_check_and_then_loads_the_module(tmp_path):
    """A patch release or another local build tag of the same release is accepted; what fails
    next is the stand-in module, not the pairing."""
    message = import_error(tmp_path, record(f"{RELEASE}.99+other"))
    assert LOADED in message and "built against" not in message


@pytest.mark.parametrize(
    "variant, built_cuda, torch_cuda, refusal",
    [
        ("cuda", "12.6", "13.2", "tessvar was built against torch 2.16 with CUDA 12.6, found torch "
                                 "2.16.0+cu132 with CUDA 13.2: rebuild with `pip install "
                                 "--no-build-isolation"),
        ("cuda", "13.2", "12.6", "or install a torch 2.16 built with CUDA 13"),
        ("cuda", "13.2", None, "with CUDA 13.2, found torch 2.16.0+cu132 without CUDA: rebuild"),
        # One major version shares its runtime libraries: another minor is accepted.
        ("cuda", "13.0", "13.2", None),
        ("cuda", "13.2", "13.2", None),
        # A CPU-only module runs under any variant of its torch release.
        ("cpu", None, "13.2", None),
        ("cpu", None, None, None),
    ],
)
def test_the_cuda_major_version_of_a_cuda_build_must_match(tmp_path, variant, built_cuda,
                                                           torch_cuda, refusal):
    torch_folder = fake_torch(tmp_path / "site", "2.16.0+cu132", torch_cuda)
    message = import_error(tmp_path, record("2.16.0+cu126", variant, built_cuda),
                           torch_folder=torch_folder)
    if refusal:
        assert message.startswith("ImportError: tessvar was built against") and refusal in message
    else:
        assert LOADED in message and "built against" not in message


def test_unbuilt_sources_say_how_to_build(tmp_path):
    assert "tessvar is not built" in import_error(tmp_path, None, module=None)


def test_a_record_without_its_module_says_how_to_build(tmp_path):
    message = import_error(tmp_path, record(), module=None)
    assert "holds a build record but no compiled module" in message


# Another interpreter, as the loader sees one: its version string and the module file names it
# would load (tessvar.cpython-312-... for 3.12). A real one cannot load the module: the dynamic
# linker fails on torch's Python symbols before the module's own version check could run.
ANOTHER = """
import importlib.machinery, sys
sys.version = {version!r}
importlib.machinery.EXTENSION_SUFFIXES[:] = [
    suffix.replace("{ours}", "{theirs}") for suffix in importlib.machinery.EXTENSION_SUFFIXES]
"""
MAJOR, MINOR = sys.version_info[:2]
OURS = f"{MAJOR}{MINOR}"
COMPILED = f"{MAJOR}.{MINOR}"


@pytest.mark.parametrize(
    "version, tag, imports",
    [
        (f"{MAJOR}.{MINOR + 1}.1 (main, Jan 1 2026) [GCC 12.2.0]", f"{MAJOR}{MINOR + 1}", False),
        (f"{MAJOR}.{MINOR - 1}.9 (main, Jan 1 2026) [GCC 12.2.0]", f"{MAJOR}{MINOR - 1}", False),
        (f"{COMPILED}0.0 (main) [GCC]", f"{OURS}0", False),
        ("3.1.0 (main) [GCC]", "31", False),
        (f"{COMPILED}.9 (main, Jan 1 2026) [GCC 12.2.0]", OURS, True),
        (f"{COMPILED}.0rc1 (main) [GCC]", OURS, True),
    ],
)
def test_another_interpreter_is_refused_with_the_version_mismatch(tmp_path, version, tag, imports):
    before = ANOTHER.format(version=version, ours=OURS, theirs=tag)
    message = import_error(tmp_path, record(), before=before)
    if imports:
        assert LOADED in message
    else:
        assert message == ("ImportError: Python version mismatch: module was compiled for Python "
                           f"{COMPILED}, but the interpreter version is incompatible: {version}.")


def other_interpreters():
    """Interpreters of another version on PATH that run (a version manager's shim may not)."""
    found = []
    for minor in range(8, 16):
        path = shutil.which(f"python3.{minor}")
        if path and f"3.{minor}" != COMPILED and subprocess.run(
                [path, "-c", ""], capture_output=True).returncode == 0:
            found.append(path)
    return found


def test_a_real_other_interpreter_is_refused_with_the_version_mismatch():
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no Python interpreter of another version on PATH")
    import tessvar
    # The clone's loader, which finds the compiled module the suite imports.
    path = f"{ROOT}:{Path(tessvar.__file__).resolve().parent.parent}"
    for interpreter in interpreters:
        run = subprocess.run([interpreter, "-P", "-S", "-c", "import sys; print(sys.version)\n"
                              "import tessvar"], env={"PYTHONPATH": path},
                             capture_output=True, text=True)
        version = run.stdout.rstrip("\n")
        assert run.stderr.strip().splitlines()[-1] == (
            "ImportError: Python version mismatch: module was compiled for Python "
            f"{COMPILED}, but the interpreter version is incompatible: {version}.")


@pytest.mark.parametrize("version", [(3, 15, 0, "final", 0), (3, 10, 14, "final", 0)])
def test_a_build_under_an_interpreter_torch_has_no_wheels_for_stops_before_importing_torch(version):
    code = textwrap.dedent(f"""
        import runpy, sys
        sys.version_info = {version!r}
        try:
            runpy.run_path("setup.py", run_name="__main__")
        except SystemExit as stop:
            print(stop.code)
        print("torch imported:", "torch" in sys.modules)
    """)
    run = subprocess.run([sys.executable, "-P", "-c", code], cwd=ROOT, capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=""), check=True)
    message, imported = run.stdout.strip().splitlines()
    assert message.startswith("tessvar builds for Python 3.11 to 3.14 only, and this interpreter "
                              f"is Python {'.'.join(map(str, version[:3]))} (")
    assert imported == "torch imported: False"
