import decimal
import inspect
import os
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import torch

import tessvar


def test_registration_order_and_no_module_docstring():
    assert tessvar.__doc__ is None
    functions = [name for name in vars(tessvar) if not name.startswith("__")]
    assert functions == ["forward", "neighbors", "reproject"]


FORWARD = ["poses", "patches", "intrinsics", "targets", "weights", "damping", "src_frames",
           "dst_frames", "patch_ids", "frame_begin", "frame_end", "iterations"]
NEIGHBORS = ["group_keys", "order_keys"]
REPROJECT = ["poses", "patches", "intrinsics", "src_frames", "dst_frames", "patch_ids"]


@pytest.mark.parametrize(
    "name, names, tensors, result, text",
    [
        ("forward", FORWARD, 9, "List[torch.Tensor]", "BA forward operator"),
        ("neighbors", NEIGHBORS, 2, "List[torch.Tensor]", "temporal neighboor indicies"),
        ("reproject", REPROJECT, 6, "torch.Tensor", None),
    ],
)
def test_docstrings_open_with_signature(name, names, tensors, result, text):
    args = [f"{n}: {'torch.Tensor' if i < tensors else 'int'}" for i, n in enumerate(names)]
    doc = getattr(tessvar, name).__doc__
    assert doc.startswith(f"{name}({', '.join(args)}, /) -> {result}\n\n")
    body = doc.split("\n\n", 1)[1].strip()
    assert body == text if text else len(body.splitlines()) == 1


@pytest.mark.parametrize("name, names", [("forward", FORWARD), ("neighbors", NEIGHBORS),
                                         ("reproject", REPROJECT)])
def test_signatures_name_the_arguments_positional_only(name, names):
    function = getattr(tessvar, name)
    parameters = inspect.signature(function).parameters
    assert list(parameters) == names
    assert {p.kind for p in parameters.values()} == {inspect.Parameter.POSITIONAL_ONLY}
    assert all(p.default is inspect.Parameter.empty for p in parameters.values())
    # help() shows the names (on one line, or from Python 3.13 one per line when they do not fit),
    # and the docstring, signature line included, as it is.
    shown = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert f"{name}({','.join(names)},/)" in re.sub(r"\s+", "", shown)
    assert all(line.strip() in shown for line in function.__doc__.splitlines())


def scene(device="cpu"):
    poses = torch.tensor([[0, 0, 0, 0, 0, 0, 1], [0.5, 0, 0, 0, 0, 0, 1]], dtype=torch.float32)
    patches = torch.zeros(1, 3, 3, 3)
    patches[0, 0], patches[0, 1], patches[0, 2] = 100.0, 80.0, 0.4
    edge = lambda v: torch.tensor([v])
    tensors = [poses, patches, torch.tensor([[200.0, 190.0, 100.0, 80.0]]),
               torch.tensor([[143.0, 78.0]]), torch.ones(1, 2), torch.tensor([1e-3]),
               edge(0), edge(1), edge(0)]
    return [t.to(device) for t in tensors] + [1, 2, 1]


SIGNATURE = "incompatible function arguments"
INT32 = r"must be within the signed 32-bit range \(-2147483648 to 2147483647\), got "


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda a: (a[:11], {}), SIGNATURE),
        (lambda a: (a + [1], {}), SIGNATURE),
        (lambda a: (a[:11], {"iterations": 1}), SIGNATURE),
        (lambda a: (a[:11] + [1.0], {}), r"forward\(\): iterations must be an int, got float$"),
        (lambda a: (a[:11] + [np.float32(2.7)], {}),
         r"forward\(\): iterations must be an int, got numpy.float32$"),
        (lambda a: (a[:10] + [torch.tensor(2.0), 1], {}),
         r"forward\(\): frame_end must be an int, got Tensor \(.*only integer tensors"),
        (lambda a: (a[:10] + [torch.tensor([2, 2]), 1], {}),
         r"forward\(\): frame_end must be an int, got Tensor \(.*only integer tensors"),
        (lambda a: (a[:11] + [decimal.Decimal("2.7")], {}),
         r"forward\(\): iterations must be an int, got decimal.Decimal$"),
        (lambda a: (a[:9] + [np.float64(1.0)] + a[10:], {}),
         r"forward\(\): frame_begin must be an int, got numpy.float64$"),
        (lambda a: (a[:11] + [None], {}), r"forward\(\): iterations must be an int, got NoneType$"),
        (lambda a: (a[:11] + ["1"], {}), r"forward\(\): iterations must be an int, got str$"),
        (lambda a: (a[:10] + [2**31, 1], {}), rf"forward\(\): frame_end {INT32}2147483648$"),
        (lambda a: (a[:11] + [2**63], {}), rf"forward\(\): iterations {INT32}{2**63}$"),
        (lambda a: (a[:9] + [-(2**31) - 1] + a[10:], {}),
         rf"forward\(\): frame_begin {INT32}-2147483649$"),
        (lambda a: (a[:11] + [np.int64(2**40)], {}),
         rf"forward\(\): iterations {INT32}{2**40}$"),
        (lambda a: ([a[0].numpy()] + a[1:], {}), SIGNATURE),
        (lambda a: (a[:5] + [None] + a[6:], {}), SIGNATURE),
    ],
    ids=["eleven-args", "thirteen-args", "keyword", "float-int", "numpy-float-int",
         "float-tensor-int", "two-element-tensor-int", "decimal-int", "numpy-float64-int",
         "none-int", "str-int", "int-above-32-bits", "int-beyond-64-bits", "int-below-32-bits",
         "numpy-int-above-32-bits", "numpy-array", "none-for-tensor"],
)
def test_forward_conversion_errors_change_nothing(device, mutate, message):
    """A bad integer is named with what it must be; a call that fits no signature lists it."""
    args = scene(device)
    poses, patches = args[0].clone(), args[1].clone()
    call_args, kwargs = mutate(args)
    with pytest.raises(TypeError, match=message):
        tessvar.forward(*call_args, **kwargs)
    assert torch.equal(args[0], poses) and torch.equal(args[1], patches)


class Two:
    def __index__(self):
        return 2


@pytest.mark.parametrize("two", [Two(), np.int64(2), np.int32(2), torch.tensor(2), True + 1],
                         ids=["index-protocol", "numpy-int64", "numpy-int32", "0d-int-tensor",
                              "int"])
def test_integer_arguments_accept_the_index_protocol(device, two):
    args, reference = scene(device), scene(device)
    args[10] = two
    assert tessvar.forward(*args) == [] and tessvar.forward(*reference) == []
    assert torch.equal(args[0], reference[0]) and torch.equal(args[1], reference[1])


def test_result_types(device):
    args = scene(device)
    assert tessvar.forward(*args) == []
    coords = tessvar.reproject(args[0], args[1], args[2], args[6], args[7], args[8])
    assert isinstance(coords, torch.Tensor)
    result = tessvar.neighbors(args[6], args[7])
    assert isinstance(result, list) and len(result) == 2


def test_reproject_refuses_numpy():
    args = scene()
    with pytest.raises(TypeError):
        tessvar.reproject(np.zeros((2, 7), np.float32), *args[1:3], *args[6:9])


# The interpreter's version string is what the module checks on import. No second interpreter
# comes from the package sources here, so a preloaded shim makes Py_GetVersion report another.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
const char* Py_GetVersion(void) {
  const char* fake = getenv("TESSVAR_FAKE_PY_VERSION");
  if (fake) return fake;
  return ((const char* (*)(void))dlsym(RTLD_NEXT, "Py_GetVersion"))();
}
"""


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("needs a C compiler")
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(SHIM)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", folder / "shim.so", folder / "shim.c", "-ldl"],
                   check=True)
    return folder / "shim.so"


def import_with_version(shim, version):
    code = textwrap.dedent(f"""
        import os, torch
        os.environ["TESSVAR_FAKE_PY_VERSION"] = {version!r}
        try:
            import tessvar
            print("imported", tessvar.forward.__name__)
        except ImportError as error:
            print("ImportError:", error)
    """)
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    env = dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=":".join(sys.path))
    # -P: the child imports the module the suite imports, not one in the working directory.
    return subprocess.run([sys.executable, "-P", "-c", code], env=env, capture_output=True,
                          text=True, check=True).stdout.strip()


# The module is compiled for the interpreter running the suite.
MAJOR, MINOR = sys.version_info[:2]
COMPILED = f"{MAJOR}.{MINOR}"


@pytest.mark.parametrize(
    "version, imports",
    [
        (f"{MAJOR}.{MINOR + 1}.1 (main, Jan 1 2026) [GCC 12.2.0]", False),
        (f"{MAJOR}.{MINOR - 1}.9 (main, Jan 1 2026) [GCC 12.2.0]", False),
        (f"{COMPILED}0.0 (main) [GCC]", False),
        (f"{COMPILED}.9 (main, Jan 1 2026) [GCC 12.2.0]", True),
    ],
    ids=["newer", "older", "further-digit", "patch-level"],
)
def test_interpreter_version_check(version_shim, version, imports):
    output = import_with_version(version_shim, version)
    if imports:
        assert output == "imported forward"
    else:
        assert output == ("ImportError: Python version mismatch: module was compiled for Python "
                          f"{COMPILED}, but the interpreter version is incompatible: {version}.")
