"""Loads the compiled tessvar module once the interpreter and the torch present are known to fit it.

The build puts the module (tessvar.cpython-*.so) and build.json, the torch release (and CUDA
version) it was built against, in this folder. The module is loaded under the name `tessvar` and
takes this package's place in sys.modules, so `import tessvar` gives the compiled module itself.
A mismatch raises a plain ImportError here, before the dynamic linker would fail on missing
Python or torch symbols.
"""

import ast
import importlib.machinery
import importlib.util
import json
import re
import sys
from pathlib import Path

REBUILD = ("rebuild with `pip install --no-build-isolation --no-deps --force-reinstall .` "
           "from the tessvar sources in this environment")


def release(version: str) -> str:
    """'2.16.0+cu132' -> '2.16'."""
    return ".".join(version.split("+")[0].split(".")[:2])


def major(version: str) -> str:
    """'13.2' -> '13'."""
    return version.split(".")[0]


def compiled_folder() -> Path:
    """This folder when a build put the module here, else the next tessvar folder on the path
    that holds one (the sources' package shadows an installed module when run from a clone)."""
    here = Path(__file__).resolve().parent
    for folder in [here] + [Path(entry, "tessvar").resolve() for entry in sys.path if entry]:
        if (folder / "build.json").is_file():
            return folder
    raise ImportError(f"tessvar is not built: no compiled module in {here}; build it with "
                      "`pip install --no-build-isolation .` or `python setup.py build_ext --inplace`")


def compiled_module(folder: Path) -> Path:
    """The module file this interpreter would load, else one built for another interpreter
    (which check_python then refuses by name)."""
    fitting = [folder / f"tessvar{suffix}" for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    for path in fitting + sorted(folder.glob("tessvar.cpython-*.so")):
        if path.is_file():
            return path
    raise ImportError(f"tessvar is not built: {folder} holds a build record but no compiled "
                      "module; build it with `pip install --no-build-isolation .`")


def check_python(module: Path) -> None:
    """The module's own check of the interpreter's version string, made before loading it: a
    module compiled for another interpreter fails in the dynamic linker before that check runs.
    The version it was compiled for is the one in its file name (tessvar.cpython-311-...)."""
    tag = re.match(r"tessvar\.cpython-(\d)(\d+)-", module.name)
    if tag is None:
        return
    compiled = f"{tag[1]}.{tag[2]}"
    # "3.11" followed by anything but a further digit: "3.11.7 (main, ...)" fits, "3.110" not.
    if not sys.version.startswith(compiled) or sys.version[len(compiled):][:1].isdecimal():
        raise ImportError(f"Python version mismatch: module was compiled for Python {compiled}, "
                          f"but the interpreter version is incompatible: {sys.version}.")


def torch_build(folder: Path) -> dict:
    """The values torch/version.py assigns (__version__, cuda, ...), read without importing torch."""
    values = {}
    for node in ast.parse((folder / "version.py").read_text()).body:
        target = node.targets[0] if isinstance(node, ast.Assign) else getattr(node, "target", None)
        if isinstance(target, ast.Name) and node.value is not None:
            try:
                values[target.id] = ast.literal_eval(node.value)
            except ValueError:
                pass
    return values


def check_torch(built: dict) -> Path:
    """Returns torch's library folder, or raises ImportError when the torch present is not the
    release the module was built against, or, for a CUDA build, has no CUDA or another major
    version of it (the minor versions of one CUDA major share its runtime libraries)."""
    spec = importlib.util.find_spec("torch")
    folder = None if spec is None or spec.origin is None else Path(spec.origin).resolve().parent
    if folder is None or not (folder / "version.py").is_file():
        raise ImportError(f"tessvar needs torch {release(built['torch'])}, and none is installed: "
                          f"pip install 'torch=={release(built['torch'])}.*'")
    present = torch_build(folder)
    found, cuda = present.get("__version__", "unknown"), present.get("cuda")
    if release(found) != release(built["torch"]):
        raise ImportError(f"tessvar was built against torch {release(built['torch'])}, found "
                          f"{release(found)} ({found}): {REBUILD}, or install "
                          f"torch {release(built['torch'])}")
    if built["variant"] == "cuda" and cuda is None:
        raise ImportError(f"tessvar was built against torch {release(built['torch'])} with CUDA "
                          f"{built['cuda']}, found torch {found} without CUDA: {REBUILD} "
                          "(it builds the CPU-only module for this torch)")
    if built["variant"] == "cuda" and major(cuda) != major(built["cuda"]):
        raise ImportError(f"tessvar was built against torch {release(built['torch'])} with CUDA "
                          f"{built['cuda']}, found torch {found} with CUDA {cuda}: {REBUILD}, or "
                          f"install a torch {release(built['torch'])} built with CUDA "
                          f"{major(built['cuda'])}")
    return folder / "lib"


def load():
    folder = compiled_folder()
    path = compiled_module(folder)
    check_python(path)
    torch_lib = check_torch(json.loads((folder / "build.json").read_text()))
    # The module's RUNPATH finds a torch installed beside it (../torch/lib). Any other torch is
    # imported first, so that its libraries are loaded when the module asks for them by name.
    if torch_lib != folder.parent / "torch" / "lib":
        import torch  # noqa: F401
    loader = importlib.machinery.ExtensionFileLoader("tessvar", str(path))
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location("tessvar", path, loader=loader))
    sys.modules["tessvar"] = module
    loader.exec_module(module)


# Imported while `tessvar` is still this package; load() puts the compiled module in its place.
from tessvar import _tracing  # noqa: E402

load()
_tracing.trace_as_operators(sys.modules["tessvar"])
