"""Fresh copies of the module's test suites whose `tessvar` and `probe` are the emulated build."""

import importlib.util
import types
from pathlib import Path

from . import module, probe

TESTS = Path(__file__).resolve().parents[1]


def rebound(suite):
    """The public names of a new copy of tests/<suite>.py, for a test file to take as its own."""
    spec = importlib.util.spec_from_file_location(f"{__package__}.rebound_{suite}",
                                                  TESTS / f"{suite}.py")
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    # The tests look both names up when they run, so they call the emulated build from here on.
    copy.tessvar = module()
    copy.probe = types.SimpleNamespace(load=probe)
    return {name: value for name, value in vars(copy).items() if not name.startswith("__")}
