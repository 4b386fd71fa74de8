"""Loads the compiled tessvar module once the torch present is known to fit it.

The build puts the module (tessvar.cpython-*.so) and build.json, the torch release it was built
against, in this folder. The module is loaded under the name `tessvar` and takes this package's
place in sys.modules, so `import tessvar` gives the compiled module itself. A mismatch raises a
plain ImportError here, before the dynamic linker would fail on missing torch symbols.
"""

import importlib.machinery
import importlib.metadata
import importlib.util
import json
import sys
from pathlib import Path

REBUILD = ("rebuild with `pip install --no-build-isolation --no-deps --force-reinstall .` "
           "from the tessvar sources in this environment")


def release(version: str) -> str:
    """'2.16.0+cu132' -> '2.16'."""
    return ".".join(version.split("+")[0].split(".")[:2])


def compiled_folder() -> Path:
    """This folder when a build put the module here, else the next tessvar folder on the path
    that holds one (the sources' package shadows an installed module when run from a clone)."""
    here = Path(__file__).resolve().parent
    for folder in [here] + [Path(entry, "tessvar").resolve() for entry in sys.path if entry]:
        if (folder / "build.json").is_file():
            return folder
    raise ImportError(f"tessvar is not built: no compiled module in {here}; build it with "
                      "`pip install --no-build-isolation .` or `python setup.py build_ext --inplace`")


def check_torch(built: dict) -> Path:
    """Returns torch's library folder, or raises ImportError when the torch present is not the
    release the module was built against, or lacks the CUDA libraries a CUDA build links."""
    spec = importlib.util.find_spec("torch")
    if spec is None or spec.origin is None:
        raise ImportError(f"tessvar needs torch {release(built['torch'])}, and none is installed: "
                          f"pip install 'torch=={release(built['torch'])}.*'")
    try:
        found = importlib.metadata.version("torch")
    except importlib.metadata.PackageNotFoundError:  # a torch without package metadata
        import torch
        found = torch.__version__
    if release(found) != release(built["torch"]):
        raise ImportError(f"tessvar was built against torch {release(built['torch'])}, found "
                          f"{release(found)} ({found}): {REBUILD}, or install "
                          f"torch {release(built['torch'])}")
    lib = Path(spec.origin).resolve().parent / "lib"
    if built["variant"] == "cuda" and not any(lib.glob("libc10_cuda.so*")):
        raise ImportError(f"tessvar was built against torch {release(built['torch'])} with CUDA "
                          f"{built['cuda']}, found torch {found} without CUDA: {REBUILD} "
                          "(it builds the CPU-only module for this torch)")
    return lib


def load():
    folder = compiled_folder()
    torch_lib = check_torch(json.loads((folder / "build.json").read_text()))
    # The module's RUNPATH finds a torch installed beside it (../torch/lib). Any other torch is
    # imported first, so that its libraries are loaded when the module asks for them by name.
    if torch_lib != folder.parent / "torch" / "lib":
        import torch  # noqa: F401
    path = next(p for suffix in importlib.machinery.EXTENSION_SUFFIXES
                for p in folder.glob("tessvar" + suffix))
    loader = importlib.machinery.ExtensionFileLoader("tessvar", str(path))
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location("tessvar", path, loader=loader))
    sys.modules["tessvar"] = module
    loader.exec_module(module)


# Imported while `tessvar` is still this package; load() puts the compiled module in its place.
from tessvar import _tracing  # noqa: E402

load()
_tracing.trace_as_operators(sys.modules["tessvar"])
