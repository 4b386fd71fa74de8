"""Index checks read the index data itself: a tensor subclass whose __torch_dispatch__ answers
every reduction falsely (here: "all values are 0") cannot get an out-of-range index past them.
The calls run in a child process, since an index that gets past the checks is read out of
bounds and may crash the process."""

import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import sys, torch, tessvar
    from sim.scene import make_scene

    class Lying(torch.Tensor):
        @classmethod
        def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
            with torch._C._DisableTorchDispatch():
                result = func(*args, **(kwargs or {}))
            if func.overloadpacket in (torch.ops.aten.aminmax, torch.ops.aten.min,
                                       torch.ops.aten.max, torch.ops.aten._unique):
                return type(result)(torch.zeros_like(r) for r in result) \\
                    if isinstance(result, tuple) else torch.zeros_like(result)
            return result

    def lying(values):
        return torch.Tensor._make_subclass(Lying, values)

    scene = make_scene(frames=4, patches_per_frame=6, radius=2, seed=3, device=sys.argv[1])
    far = torch.full_like(scene.src_frames, 2**30)
    calls = {
        "reproject src_frames": lambda: tessvar.reproject(
            scene.poses, scene.patches, scene.intrinsics, lying(far), scene.dst_frames,
            scene.patch_ids),
        "reproject patch_ids": lambda: tessvar.reproject(
            scene.poses, scene.patches, scene.intrinsics, scene.src_frames, scene.dst_frames,
            lying(far)),
        "forward dst_frames": lambda: tessvar.forward(*scene.forward_args(
            1e-4, 1, None, 1)[:7], lying(far), *scene.forward_args(1e-4, 1, None, 1)[8:]),
        "forward patch_ids": lambda: tessvar.forward(*scene.forward_args(
            1e-4, 1, None, 1)[:8], lying(far), *scene.forward_args(1e-4, 1, None, 1)[9:]),
    }
    for name, call in calls.items():
        try:
            call()
            print(name, "accepted", flush=True)
        except IndexError as error:
            print(name, "IndexError", "holds 1073741824" in str(error), flush=True)
""")


def test_a_lying_subclass_cannot_pass_the_index_checks(device):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # -P: the child imports the module the suite imports, not one in the working directory.
    child = subprocess.run([sys.executable, "-P", "-c", CHILD, str(device)], capture_output=True,
                           text=True, env=env, timeout=300)
    assert child.returncode == 0, f"exit status {child.returncode}\n{child.stdout}{child.stderr}"
    lines = child.stdout.splitlines()
    assert lines == [f"{name} IndexError True" for name in ["reproject src_frames",
                     "reproject patch_ids", "forward dst_frames", "forward patch_ids"]], lines
