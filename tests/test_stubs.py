"""The type stubs: they match the compiled module, ship with it, and a type checker uses them."""

import ast
import importlib.metadata
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tessvar

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "tessvar-stubs" / "__init__.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def runtime_signature(function):
    """([name, type] per argument, result type, text) from the signature line the module
    documents."""
    signature, text = function.__doc__.split("\n\n", 1)
    arguments, result = re.fullmatch(r"\w+\((.*), /\) -> (.*)", signature).groups()
    named = [argument.split(": ") for argument in arguments.split(", ")]
    return named, result.replace("List[", "list["), text.strip()


def test_stubs_name_exactly_the_module_functions():
    public = {name for name in dir(tessvar) if not name.startswith("_")}
    assert set(stub_functions()) == public


@pytest.mark.parametrize("name", ["forward", "neighbors", "reproject"])
def test_stub_signature_and_docstring_match_the_module(name):
    node = stub_functions()[name]
    named, result, text = runtime_signature(getattr(tessvar, name))
    # The module takes positional arguments only.
    assert not (node.args.args or node.args.kwonlyargs or node.args.vararg or node.args.kwarg)
    assert [[a.arg, ast.unparse(a.annotation)] for a in node.args.posonlyargs] == named
    assert ast.unparse(node.returns) == result
    assert ast.get_docstring(node).splitlines()[0] == text


def test_installed_distribution_ships_the_stubs():
    try:
        files = importlib.metadata.files("tessvar")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("tessvar is not installed (scripts/setup.sh installs it)")
    assert "tessvar-stubs/__init__.pyi" in {str(f) for f in files}


def test_type_checker_reads_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(textwrap.dedent("""\
        import torch
        import tessvar

        t = torch.zeros(2, 7)
        done: list[torch.Tensor] = tessvar.forward(t, t, t, t, t, t, t, t, t, 1, 2, 3)
        coords: torch.Tensor = tessvar.reproject(t, t, t, t, t, t)
        prev_edges, next_edges = tessvar.neighbors(t, t)
        tessvar.forward(t, t, t, t, t, t, t, t, t, 1, 2, iterations=3)
        tessvar.forward(t, t, t, t, t, t, t, t, t, 1, 2, 3.0)
        tessvar.reproject(t, t, t, t, t)
        wrong: torch.Tensor = tessvar.neighbors(t, t)
        tessvar.reproject(t, t, t, t, t, [0])
        """))
    # The stub-only package is found on the module search path, as once installed.
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(ROOT / "build" / "mypy-cache"),
         "--python-executable", sys.executable, "--no-error-summary", "use.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    errors = {int(line.split(":")[1]): line for line in run.stdout.splitlines()
              if ": error:" in line}
    assert sorted(errors) == [8, 9, 10, 11, 12], run.stdout + run.stderr
    assert '"iterations"' in errors[8] and '"float"' in errors[9]
