"""The module's functions inside torch.compile: traced as the operators they call.

The compiler cannot look into a compiled function and would break the graph at each call; told
what each function does (call its operator, return what the function returns), it records the
operator instead, with symbolic integers and sizes. Eager calls still go to the compiled
functions themselves. Telling the compiler needs torch._dynamo, which takes about as long to
import as torch itself, so it waits until something imports it (torch.compile does).
"""

import importlib.abc
import importlib.util
import sys
from types import ModuleType

COMPILER = "torch._dynamo"


def _tell_the_compiler(module: ModuleType) -> None:
    # Here, not at the top: the loader imports this file before it has checked for torch.
    import torch
    from torch.compiler import substitute_in_graph

    forward_operator = torch.ops.tessvar.forward
    reproject_operator = torch.ops.tessvar.reproject
    neighbors_operator = torch.ops.tessvar.neighbors

    # Positional parameters only, as the compiled functions take them. Integers reach the
    # operators as they come (symbolic ones stay symbolic); the operators check their range when
    # they run.
    def forward(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
                patch_ids, frame_begin, frame_end, iterations, /):
        forward_operator(poses, patches, intrinsics, targets, weights, damping, src_frames,
                         dst_frames, patch_ids, frame_begin, frame_end, iterations)
        return []

    def reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids, /):
        return reproject_operator(poses, patches, intrinsics, src_frames, dst_frames,
                                  patch_ids)

    def neighbors(group_keys, order_keys, /):
        return list(neighbors_operator(group_keys, order_keys))

    for traced in (forward, reproject, neighbors):
        # The compiled functions have no Python signature to compare with.
        substitute_in_graph(getattr(module, traced.__name__), skip_signature_check=True)(traced)


class _AfterImport(importlib.abc.MetaPathFinder):
    """Runs `then` once the module `name` has been imported, the first time anything imports it."""

    def __init__(self, name, then):
        self.name, self.then = name, then

    def find_spec(self, fullname, path, target=None):
        if fullname != self.name:
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(fullname)
        execute, then = spec.loader.exec_module, self.then

        def exec_module(module):
            execute(module)
            then()

        spec.loader.exec_module = exec_module
        return spec


def trace_as_operators(module: ModuleType) -> None:
    """Makes torch.compile trace module.forward, .reproject and .neighbors as the operators."""
    if COMPILER in sys.modules:
        _tell_the_compiler(module)
    else:
        sys.meta_path.insert(0, _AfterImport(COMPILER, lambda: _tell_the_compiler(module)))
