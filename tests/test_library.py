"""The operator library under the Python module: it needs no Python, and loaded alone with
torch.ops.load_library it gives the same operators, fake kernels included."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch

import tessvar

LIBRARY = Path(tessvar.__file__).parent / "lib" / "libtessvar.so"
PYTHON_LIBRARIES = ("libpython", "libtorch_python")


def elf(tool, *args):
    if shutil.which(tool) is None:
        pytest.skip(f"needs {tool}")
    return subprocess.run([tool, *args], capture_output=True, text=True, check=True).stdout


def needed(path):
    return [line.split("[")[1].rstrip("]") for line in elf("readelf", "-d", str(path)).splitlines()
            if "(NEEDED)" in line]


def test_library_links_libtorch_and_no_python():
    libraries = needed(LIBRARY)
    assert "libtorch_cpu.so" in libraries
    assert not [name for name in libraries if name.startswith(PYTHON_LIBRARIES)]
    undefined = elf("nm", "-D", "--undefined-only", str(LIBRARY)).split()
    assert not [symbol for symbol in undefined if symbol.startswith(("Py", "_Py"))]


def test_module_is_a_binding_of_the_library():
    libraries = needed(tessvar.__file__)
    assert "libtessvar.so" in libraries and "libtorch_python.so" in libraries


# Run here and in a process that never imports tessvar.
CALLS = """
from sim.scene import make_scene
s = make_scene(frames=6, patches_per_frame=8, radius=2, noise=0.5, seed=0)
edges = (s.src_frames, s.dst_frames, s.patch_ids)
cases = [("reproject", (s.poses, s.patches, s.intrinsics, *edges)),
         ("neighbors", (s.patch_ids, s.dst_frames)),
         ("forward", tuple(s.forward_args(1e-4, 1, None, 2)))]
# Each operator once; forward last, as it updates the scene's poses and patches.
results = [getattr(torch.ops.tessvar, name)(*args) for name, args in cases]
results = [*results[0:1], *results[1], s.poses, s.patches]
"""


def test_library_loaded_alone_gives_the_same_operators_and_fake_kernels(tmp_path):
    """A process that never imports tessvar loads the library, passes opcheck for every operator
    (fake kernels against the real ones, autograd, AOT dispatch) and computes what the module's
    operators compute."""
    code = textwrap.dedent(f"""
        import sys, torch
        torch.ops.load_library({str(LIBRARY)!r})
        exec({CALLS!r})
        for name, args in cases:
            checks = torch.library.opcheck(getattr(torch.ops.tessvar, name).default, args,
                                           test_utils="ALL")
            print(name, sorted(set(checks.values())))
        exec({CALLS!r})
        torch.save(results, {str(tmp_path / "results.pt")!r})
        print("tessvar imported:", "tessvar" in sys.modules)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    output = subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True,
                            text=True, check=True).stdout.splitlines()
    assert output == ["reproject ['SUCCESS']", "neighbors ['SUCCESS']", "forward ['SUCCESS']",
                      "tessvar imported: False"]
    here = {"torch": torch}
    exec(CALLS, here)
    alone = torch.load(tmp_path / "results.pt")
    assert len(alone) == 5 and all(torch.equal(a, b) for a, b in zip(alone, here["results"]))
