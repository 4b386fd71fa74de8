"""The module's operators in torch.ops.tessvar: registration (opcheck), torch.compile, torch.export,
meta tensors, and the module's own functions as calls of the same operators."""

import tomllib
from pathlib import Path

import pytest
import torch

import tessvar
from sim.scene import make_scene

ops = torch.ops.tessvar
ROOT = Path(__file__).resolve().parents[1]


def small_scene(seed=0, noise=0.5):
    return make_scene(frames=6, patches_per_frame=8, radius=2, noise=noise, seed=seed)


def forward_args(scene, iterations=2):
    return list(scene.forward_args(1e-4, 1, None, iterations))


def test_version_comes_from_the_package_metadata():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert tessvar.__version__ == project["version"]


def test_schemas_state_mutations_and_results():
    schemas = {name: str(getattr(ops, name).default._schema)
               for name in ("forward", "reproject", "neighbors", "reproject_backward")}
    assert schemas["forward"].startswith(
        "tessvar::forward(Tensor(a!) poses, Tensor(b!) patches, Tensor intrinsics,")
    assert schemas["forward"].endswith(
        "SymInt frame_begin, SymInt frame_end, SymInt iterations) -> ()")
    assert schemas["reproject"].endswith("-> Tensor coords")
    assert schemas["neighbors"].endswith("-> (Tensor prev_edges, Tensor next_edges)")
    assert "!" not in schemas["reproject"] + schemas["neighbors"] + schemas["reproject_backward"]


# opcheck runs every check it has (test_utils="ALL"): the schema against what the kernel
# mutates and aliases, the autograd registration, the fake kernel against the real one, and
# AOT dispatch with static and dynamic shapes (outputs and gradients against eager).
def opcheck_cases():
    scene = small_scene()
    reproject_inputs = (scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    with_grad = (scene.poses.clone().requires_grad_(), scene.patches.clone().requires_grad_(),
                 *reproject_inputs[2:])
    coords = tessvar.reproject(*reproject_inputs)
    return [
        ("forward", tuple(forward_args(scene))),
        ("forward", tuple(forward_args(scene.clone(), iterations=0))),
        ("reproject", reproject_inputs),
        ("reproject", with_grad),
        ("reproject", (scene.poses[None], scene.patches[None], *reproject_inputs[2:])),
        ("neighbors", (scene.patch_ids, scene.dst_frames)),
        ("reproject_backward", (torch.randn(coords.shape), *reproject_inputs)),
    ]


OPCHECK_CASES = opcheck_cases()


@pytest.mark.parametrize("name, args", OPCHECK_CASES,
                         ids=[f"{name}-{n}" for n, (name, _) in enumerate(OPCHECK_CASES)])
def test_opcheck(name, args):
    results = torch.library.opcheck(getattr(ops, name).default, args, test_utils="ALL")
    assert set(results.values()) == {"SUCCESS"}, results


@pytest.mark.filterwarnings("ignore:Error detected in torch..autograd..NotImplemented")
def test_opcheck_forward_with_an_input_that_requires_grad():
    """forward is not differentiable: the checks of the registration pass, and the AOT checks,
    which differentiate through the updated poses and patches, meet the refusal."""
    args = forward_args(small_scene())
    args[4] = args[4].clone().requires_grad_()
    results = torch.library.opcheck(ops.forward.default, tuple(args), test_utils="ALL",
                                    raise_exception=False)
    aot = {"test_aot_dispatch_static", "test_aot_dispatch_dynamic"}
    assert all(results[name] == "SUCCESS" for name in set(results) - aot), results
    for name in aot:
        assert "derivative for tessvar::forward is not implemented" in str(results[name])


def eager_and_compiled(function, *args):
    compiled = torch.compile(function, fullgraph=True)
    return function(*args), compiled(*args)


def test_compiled_reproject_and_neighbors_are_bit_identical_to_eager():
    scene = small_scene()

    def function(poses, patches, intrinsics, src, dst, ids):
        coords = ops.reproject(poses, patches, intrinsics, src, dst, ids)
        prev_edges, next_edges = ops.neighbors(ids, dst)
        return coords, prev_edges, next_edges

    eager, compiled = eager_and_compiled(function, scene.poses, scene.patches, scene.intrinsics,
                                         *scene.edges())
    assert all(torch.equal(a, b) for a, b in zip(eager, compiled))


def test_compiled_forward_is_bit_identical_to_eager():
    def function(*args):
        ops.forward(*args)
        return args[0], args[1]

    eager_scene, compiled_scene = small_scene(), small_scene()
    eager = function(*forward_args(eager_scene))
    compiled = torch.compile(function, fullgraph=True)(*forward_args(compiled_scene))
    assert not torch.equal(eager[0], small_scene().poses)
    assert all(torch.equal(a, b) for a, b in zip(eager, compiled))
    # The caller's tensors carry the update, as in eager mode.
    assert torch.equal(compiled_scene.poses, eager_scene.poses)
    assert torch.equal(compiled_scene.patches, eager_scene.patches)


def test_compiled_gradients_are_bit_identical_to_eager():
    """The compiled graph's backward runs the same backward operator on the same gradient."""
    scene = small_scene()
    upstream = torch.randn(1, scene.num_edges, 2, 3, 3,
                           generator=torch.Generator().manual_seed(0))

    def function(poses, patches):
        return ops.reproject(poses, patches, scene.intrinsics, *scene.edges())

    gradients = []
    for run in (function, torch.compile(function, fullgraph=True)):
        poses = scene.poses.clone().requires_grad_()
        patches = scene.patches.clone().requires_grad_()
        run(poses, patches).backward(upstream)
        gradients.append((poses.grad, patches.grad))
    assert all(torch.equal(a, b) for a, b in zip(*gradients))


class Reprojection(torch.nn.Module):
    def forward(self, poses, patches, intrinsics, src, dst, ids):
        return ops.reproject(poses, patches, intrinsics, src, dst, ids) - patches[None, ids, :2]


def test_module_calling_reproject_exports():
    scene = small_scene()
    args = (scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    edges = torch.export.Dim("edges")
    exported = torch.export.export(
        Reprojection(), args, dynamic_shapes=(None, None, None, {0: edges}, {0: edges}, {0: edges}))
    assert "torch.ops.tessvar.reproject.default" in exported.graph_module.code
    assert torch.equal(exported.module()(*args), Reprojection()(*args))
    fewer = (*args[:3], *(e[:50] for e in scene.edges()))
    assert torch.equal(exported.module()(*fewer), Reprojection()(*fewer))


def test_meta_tensors_give_shapes():
    scene = small_scene().to("meta")
    coords = ops.reproject(scene.poses[None], scene.patches, scene.intrinsics, *scene.edges())
    assert coords.device.type == "meta" and coords.shape == (1, scene.num_edges, 2, 3, 3)
    prev_edges, next_edges = ops.neighbors(scene.patch_ids, scene.dst_frames)
    assert prev_edges.shape == next_edges.shape == (scene.num_edges,)
    assert prev_edges.dtype == torch.int64 and prev_edges.device.type == "meta"
    assert ops.forward(*forward_args(scene)) is None


# ---- the module's functions and the operators: the same code, the same results


def test_module_functions_and_operators_give_bit_identical_results():
    module_scene, op_scene = small_scene(), small_scene()
    assert tessvar.forward(*forward_args(module_scene)) == []
    assert ops.forward(*forward_args(op_scene)) is None
    assert torch.equal(module_scene.poses, op_scene.poses)
    assert torch.equal(module_scene.patches, op_scene.patches)
    inputs = (op_scene.poses, op_scene.patches, op_scene.intrinsics, *op_scene.edges())
    assert torch.equal(tessvar.reproject(*inputs), ops.reproject(*inputs))
    chains = op_scene.patch_ids, op_scene.dst_frames
    assert all(torch.equal(a, b) for a, b in zip(tessvar.neighbors(*chains), ops.neighbors(*chains)))


def call_forward(way, args):
    return tessvar.forward(*args) if way == "module" else ops.forward(*args)


WAYS = ["module", "operator"]


@pytest.mark.parametrize("way", WAYS)
def test_forward_advances_version_counters_of_what_it_updates(way):
    args = forward_args(small_scene())
    before = [t._version for t in args[:9]]
    call_forward(way, args)
    after = [t._version for t in args[:9]]
    assert after[0] > before[0] and after[1] > before[1]
    assert after[2:] == before[2:]


@pytest.mark.parametrize("way", WAYS)
def test_reproject_and_neighbors_leave_version_counters_alone(way):
    scene = small_scene()
    inputs = (scene.poses, scene.patches, scene.intrinsics, *scene.edges())
    before = [t._version for t in inputs]
    (tessvar.reproject if way == "module" else ops.reproject)(*inputs)
    (tessvar.neighbors if way == "module" else ops.neighbors)(scene.patch_ids, scene.dst_frames)
    assert [t._version for t in inputs] == before


def pytorch_error(update):
    """The message PyTorch's own in-place operation raises for the same tensor."""
    with pytest.raises(RuntimeError) as error:
        update()
    return str(error.value)


def leaf(t):
    return t.clone().requires_grad_()


def view_of_leaf(t):
    return t.clone().requires_grad_()[:]


def inference(t):
    with torch.inference_mode():
        return t.clone()


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("position", [0, 1], ids=["poses", "patches"])
@pytest.mark.parametrize("make", [leaf, view_of_leaf, inference])
def test_forward_refuses_like_pytorch_before_writing(way, position, make):
    args = forward_args(small_scene())
    args[position] = make(args[position])
    expected = pytorch_error(lambda: args[position].copy_(args[position].detach() + 1))
    kept = [t.detach().clone() for t in args[:2]]
    with pytest.raises(RuntimeError) as error:
        call_forward(way, args)
    assert str(error.value).splitlines()[0] == expected.splitlines()[0]
    assert all(torch.equal(a.detach(), b) for a, b in zip(args[:2], kept))


@pytest.mark.parametrize("way", WAYS)
def test_forward_on_inference_tensors_inside_inference_mode(way):
    expected, scene = small_scene(), small_scene()
    tessvar.forward(*forward_args(expected))
    with torch.inference_mode():
        args = [inference(t) if isinstance(t, torch.Tensor) else t for t in forward_args(scene)]
        call_forward(way, args)
    assert torch.equal(args[0], expected.poses) and torch.equal(args[1], expected.patches)


@pytest.mark.parametrize("way", WAYS)
def test_forward_updates_a_leaf_under_no_grad(way):
    """As PyTorch's in-place operations do: outside grad mode a leaf may be updated."""
    expected, scene = small_scene(), small_scene()
    tessvar.forward(*forward_args(expected))
    args = forward_args(scene)
    args[0] = leaf(args[0])
    with torch.no_grad():
        call_forward(way, args)
    assert torch.equal(args[0].detach(), expected.poses)


@pytest.mark.parametrize("position, name", [(9, "frame_begin"), (10, "frame_end"),
                                            (11, "iterations")])
def test_operator_refuses_integers_beyond_32_bits(position, name):
    args = forward_args(small_scene())
    args[position] = 2**31
    before = args[0].clone()
    with pytest.raises(ValueError, match=f"{name} is 2147483648, outside the 32-bit range"):
        ops.forward(*args)
    assert torch.equal(args[0], before)


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1], ids=["above", "below"])
@pytest.mark.parametrize("position, name", [(9, "frame_begin"), (11, "iterations")])
def test_operator_integers_beyond_64_bits_raise_torchs_argument_error(position, name, value):
    """The schema's integers are 64 bits wide: PyTorch's argument parsing refuses a wider one,
    naming the argument, before any kernel runs."""
    args = forward_args(small_scene())
    args[position] = value
    before = args[0].clone(), args[0]._version
    with pytest.raises(RuntimeError, match=f"Expected a value of type 'int' for argument "
                                           f"'{name}' but instead found type 'int'"):
        ops.forward(*args)
    assert torch.equal(args[0], before[0]) and args[0]._version == before[1]


# ---- refusals: the same errors from every way in, nothing advanced


def refused_cases():
    """(name, operator, arguments, what is wrong) on a small CPU scene."""
    s = small_scene()
    fa = forward_args(s)
    rp = [s.poses, s.patches, s.intrinsics, *s.edges()]
    coords = tessvar.reproject(*rp)

    def forward_with(**change):
        args = list(fa)
        for position, value in change.items():
            args[int(position[1:])] = value
        return args

    def reproject_with(position, value):
        args = list(rp)
        args[position] = value
        return args

    shared = torch.zeros(200)
    return [
        ("reproject", reproject_with(0, s.poses.double()), "float64 poses"),
        ("reproject", reproject_with(1, s.patches.new_zeros(16, 3, 3, 4)),
         "(K, 3, 3, 4) patches"),
        ("reproject", reproject_with(1, s.patches.new_zeros(4, 3, 0, 0)), "P = 0"),
        ("reproject", reproject_with(2, s.intrinsics.expand(2, 1, 4)), "(2, 1, 4) intrinsics"),
        ("reproject", reproject_with(4, s.dst_frames[:-1]), "short dst_frames"),
        ("forward", forward_with(a9=4, a10=3), "frame_begin > frame_end"),
        ("forward", forward_with(a10=2**31), "frame_end beyond 32 bits"),
        ("forward", forward_with(a7=s.dst_frames[:-1]), "short dst_frames"),
        ("forward", forward_with(a3=s.targets.double()), "float64 targets"),
        ("forward", forward_with(a1=s.patches[:, :, :1, :1]), "P = 1"),
        ("forward", forward_with(a0=shared[:42].view(6, 7), a1=shared[:27].view(1, 3, 3, 3)),
         "poses overlapping patches"),
        ("forward", forward_with(a0=s.poses[:1].expand(6, 7)), "expanded poses"),
        ("neighbors", [s.patch_ids[None], s.dst_frames], "2-D group_keys"),
        ("neighbors", [s.patch_ids, s.dst_frames[:-1]], "short order_keys"),
        ("reproject_backward", [coords[:, :-1], *rp], "short grad_coords"),
    ]


REFUSED = refused_cases()


def raised(call):
    with pytest.raises(Exception) as error:
        call()
    return type(error.value), str(error.value).splitlines()[0]


def on_meta(args):
    """The arguments as meta tensors with the same sizes, strides and memory sharing."""
    metas, storages = [], {}
    for a in args:
        if not isinstance(a, torch.Tensor):
            metas.append(a)
            continue
        key = a.untyped_storage().data_ptr()
        if key not in storages:
            storages[key] = torch.empty(a.untyped_storage().nbytes() // a.element_size(),
                                        dtype=a.dtype, device="meta")
        metas.append(storages[key].as_strided(a.shape, a.stride(), a.storage_offset()))
    return metas


@pytest.mark.parametrize("name, args, wrong", REFUSED, ids=[c[2] for c in REFUSED])
def test_meta_kernels_raise_what_the_kernels_raise(name, args, wrong):
    """So that a compiled or exported program fails where eager mode fails."""
    op = getattr(ops, name)
    eager = raised(lambda: op(*args))
    assert eager[0] in (TypeError, ValueError, IndexError), eager
    assert raised(lambda: op(*on_meta(args))) == eager


REFUSED_FORWARD = [c for c in REFUSED if c[0] == "forward" and "32 bits" not in c[2]]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name, args, wrong", REFUSED_FORWARD, ids=[c[2] for c in REFUSED_FORWARD])
def test_refused_forward_leaves_version_counters(way, name, args, wrong):
    """A refused call changes nothing, its version counters included."""
    before = [args[0]._version, args[1]._version]
    with pytest.raises((TypeError, ValueError, IndexError)):
        call_forward(way, args)
    assert [args[0]._version, args[1]._version] == before


@pytest.mark.parametrize("way", WAYS)
def test_backward_through_saved_poses_after_a_refused_forward(way):
    """The refused call had advanced the counter, and the backward raised "modified by an
    inplace operation"."""
    scene = small_scene()
    args = forward_args(scene)
    with torch.no_grad():
        poses = scene.poses.clone()
    poses.requires_grad_()
    coords = ops.reproject(poses, scene.patches, scene.intrinsics, *scene.edges())
    args[0] = poses.detach()  # shares poses' version counter
    args[3] = args[3].double()
    with pytest.raises(TypeError, match="targets must hold Float"):
        call_forward(way, args)
    coords.sum().backward()
    assert poses.grad is not None


def none_cases():
    s = small_scene()
    fa = forward_args(s)
    rp = [s.poses, s.patches, s.intrinsics, *s.edges()]
    coords = tessvar.reproject(*rp)
    names = {"forward": ["poses", "patches", "intrinsics", "targets", "weights", "damping",
                         "src_frames", "dst_frames", "patch_ids"],
             "reproject": ["poses", "patches", "intrinsics", "src_frames", "dst_frames",
                           "patch_ids"],
             "neighbors": ["group_keys", "order_keys"],
             "reproject_backward": ["grad_coords", "poses", "patches", "intrinsics",
                                    "src_frames", "dst_frames", "patch_ids"]}
    args = {"forward": fa, "reproject": rp, "neighbors": [s.patch_ids, s.dst_frames],
            "reproject_backward": [coords, *rp]}
    return [(op, args[op], position, name) for op in names
            for position, name in enumerate(names[op])]


@pytest.mark.parametrize("op, args, position, name", none_cases(),
                         ids=lambda v: v if isinstance(v, str) else None)
def test_none_for_a_tensor_names_the_argument(op, args, position, name):
    args = list(args)
    args[position] = None
    with pytest.raises(TypeError, match=f"^{name} must be a tensor, got None"):
        getattr(ops, op)(*args)
