// Registration of the module's operators with PyTorch's dispatcher.
//
// Schemas state what each operator mutates and returns; their integers are SymInt, so that
// torch.compile and torch.export keep window bounds and iteration counts symbolic instead of
// compiling once per value. The CPU and CUDA keys share one kernel per operator (the host
// functions pick the backend from the tensors' device), the Meta key holds
// the shape functions that torch.compile, torch.export and meta tensors use, the Negative and
// Conjugate keys handle forward's arguments with math bits, and the autograd keys say how each
// operator differentiates: reproject through its backward (reproject_autograd.cpp), forward as a
// non-differentiable in-place operation (forward_autograd.cpp), neighbors and the backward itself
// not at all, through PyTorch's own fallback for non-differentiable operators.
#include "operators.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/resolve_conj.h>
#include <ATen/ops/resolve_neg.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/library.h>

#include <optional>

#include "host/checks.h"
#include "host/ops.h"

// TORCH_LIBRARY pastes its namespace argument, so the name is expanded one level up.
#define TV_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)
#define TV_LIBRARY_IMPL(ns, key, m) TORCH_LIBRARY_IMPL(ns, key, m)

namespace tessvar {
namespace operators {
namespace {

using Tensor = const at::Tensor&;
using ForwardFn = void(Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor,
                       c10::SymInt, c10::SymInt, c10::SymInt);
using ReprojectFn = at::Tensor(Tensor, Tensor, Tensor, Tensor, Tensor, Tensor);
using NeighborsFn = std::tuple<at::Tensor, at::Tensor>(Tensor, Tensor);
using ReprojectBackwardFn =
    std::tuple<at::Tensor, at::Tensor>(Tensor, Tensor, Tensor, Tensor, Tensor, Tensor, Tensor);

template <typename Fn>
c10::TypedOperatorHandle<Fn> handle(const char* name) {
  return c10::Dispatcher::singleton().findSchemaOrThrow(name, "").typed<Fn>();
}

// The schema's integers are 64 bits wide, the host functions' 32.
void forward_kernel(Tensor poses, Tensor patches, Tensor intrinsics, Tensor targets,
                    Tensor weights, Tensor damping, Tensor src_frames, Tensor dst_frames,
                    Tensor patch_ids, int64_t frame_begin, int64_t frame_end,
                    int64_t iterations) {
  tessvar::tessvar(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
                   patch_ids, check::int32("frame_begin", frame_begin),
                   check::int32("frame_end", frame_end), check::int32("iterations", iterations));
}

at::Tensor reproject_kernel(Tensor poses, Tensor patches, Tensor intrinsics, Tensor src_frames,
                            Tensor dst_frames, Tensor patch_ids) {
  return cuda_reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

std::tuple<at::Tensor, at::Tensor> neighbors_kernel(Tensor group_keys, Tensor order_keys) {
  const std::vector<at::Tensor> edges = tessvar::neighbors(group_keys, order_keys);
  return {edges[0], edges[1]};
}

// An integer of forward's checked as the host functions check it, when it has a value; a symbolic
// one (torch.compile's, torch.export's) is left to the real kernels, which see its value.
std::optional<int> known_int32(const char* name, const c10::SymInt& value) {
  const std::optional<int64_t> number = value.maybe_as_int();
  if (!number) return std::nullopt;
  return check::int32(name, *number);
}

// Shape functions: sizes only, never data, and the integers left symbolic. They raise what the
// host functions raise for everything that devices, element types, sizes, strides and known
// integers decide. A call that mixes meta tensors with tensors of another device also lands
// here, and gets the host functions' device error.
void forward_meta(Tensor poses, Tensor patches, Tensor intrinsics, Tensor targets, Tensor weights,
                  Tensor damping, Tensor src_frames, Tensor dst_frames, Tensor patch_ids,
                  c10::SymInt frame_begin, c10::SymInt frame_end, c10::SymInt iterations) {
  const std::optional<int> begin = known_int32("frame_begin", frame_begin);
  const std::optional<int> end = known_int32("frame_end", frame_end);
  known_int32("iterations", iterations);
  check::forward_arguments(poses, patches, intrinsics, targets, weights, damping, src_frames,
                           dst_frames, patch_ids, begin, end);
  check::advance_versions(poses, patches);
}

at::Tensor reproject_meta(Tensor poses, Tensor patches, Tensor intrinsics, Tensor src_frames,
                          Tensor dst_frames, Tensor patch_ids) {
  check::reproject_arguments(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  const c10::SymInt patch_size = patches.sym_size(-1);
  return at::empty_symint({1, src_frames.sym_size(0), 2, patch_size, patch_size},
                          poses.options());
}

// prev_edges and next_edges: one int64 entry per edge, on the device of the keys.
std::tuple<at::Tensor, at::Tensor> neighbors_meta(Tensor group_keys, Tensor order_keys) {
  check::neighbors_arguments(group_keys, order_keys);
  const auto options = at::TensorOptions(at::kLong).device(group_keys.device());
  const c10::SymInt edges = group_keys.sym_size(0);
  return {at::empty_symint({edges}, options), at::empty_symint({edges}, options)};
}

std::tuple<at::Tensor, at::Tensor> reproject_backward_meta(Tensor grad_coords, Tensor poses,
                                                           Tensor patches, Tensor intrinsics,
                                                           Tensor src_frames, Tensor dst_frames,
                                                           Tensor patch_ids) {
  check::reproject_arguments(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  check::coords_gradient(grad_coords, poses, patches, src_frames);
  return {at::empty_symint(poses.sym_sizes(), poses.options()),
          at::empty_symint(patches.sym_sizes(), patches.options())};
}

// forward on tensors with PyTorch's negative or conjugate bit (lazily negated or conjugated
// views such as z.conj().imag). PyTorch's own fallback for these bits copies a written argument
// and then copies the operator's returned tensor back into it; forward returns nothing, so the
// keys are handled here instead: the written tensors are refused, the read-only ones resolved,
// and the call goes on below both keys.
at::Tensor resolved(const at::Tensor& x) {
  return x.defined() ? at::resolve_neg(at::resolve_conj(x)) : x;
}

void forward_math_bits(c10::DispatchKeySet keys, Tensor poses, Tensor patches,
                       Tensor intrinsics, Tensor targets, Tensor weights, Tensor damping,
                       Tensor src_frames, Tensor dst_frames, Tensor patch_ids,
                       c10::SymInt frame_begin, c10::SymInt frame_end, c10::SymInt iterations) {
  check::defined({{"poses", poses}, {"patches", patches}});
  check::plain_bits({"poses", poses});
  check::plain_bits({"patches", patches});
  static const auto op = handle<ForwardFn>(TESSVAR_OPERATOR("forward"));
  // Negative is dispatched before Conjugate: below Conjugate is below both.
  const c10::DispatchKeySet below(c10::DispatchKeySet::FULL_AFTER, c10::DispatchKey::Conjugate);
  op.redispatch(keys & below, poses, patches, resolved(intrinsics), resolved(targets),
                resolved(weights), resolved(damping), resolved(src_frames),
                resolved(dst_frames), resolved(patch_ids), std::move(frame_begin),
                std::move(frame_end), std::move(iterations));
}

}  // namespace

void forward(Tensor poses, Tensor patches, Tensor intrinsics, Tensor targets, Tensor weights,
             Tensor damping, Tensor src_frames, Tensor dst_frames, Tensor patch_ids,
             c10::SymInt frame_begin, c10::SymInt frame_end, c10::SymInt iterations) {
  static const auto op = handle<ForwardFn>(TESSVAR_OPERATOR("forward"));
  op.call(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
          patch_ids, std::move(frame_begin), std::move(frame_end), std::move(iterations));
}

at::Tensor reproject(Tensor poses, Tensor patches, Tensor intrinsics, Tensor src_frames,
                     Tensor dst_frames, Tensor patch_ids) {
  static const auto op = handle<ReprojectFn>(TESSVAR_OPERATOR("reproject"));
  return op.call(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

std::tuple<at::Tensor, at::Tensor> neighbors(Tensor group_keys, Tensor order_keys) {
  static const auto op = handle<NeighborsFn>(TESSVAR_OPERATOR("neighbors"));
  return op.call(group_keys, order_keys);
}

std::tuple<at::Tensor, at::Tensor> reproject_backward(Tensor grad_coords, Tensor poses,
                                                      Tensor patches, Tensor intrinsics,
                                                      Tensor src_frames, Tensor dst_frames,
                                                      Tensor patch_ids) {
  static const auto op = handle<ReprojectBackwardFn>(TESSVAR_OPERATOR("reproject_backward"));
  return op.call(grad_coords, poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

}  // namespace operators
}  // namespace tessvar

TV_LIBRARY(TESSVAR_OPERATORS, m) {
  const std::vector<at::Tag> tags{at::Tag::pt2_compliant_tag};
  m.def("forward(Tensor(a!) poses, Tensor(b!) patches, Tensor intrinsics, Tensor targets, "
        "Tensor weights, Tensor damping, Tensor src_frames, Tensor dst_frames, "
        "Tensor patch_ids, SymInt frame_begin, SymInt frame_end, SymInt iterations) -> ()",
        tags);
  m.def("neighbors(Tensor group_keys, Tensor order_keys) -> (Tensor prev_edges, "
        "Tensor next_edges)",
        tags);
  m.def("reproject(Tensor poses, Tensor patches, Tensor intrinsics, Tensor src_frames, "
        "Tensor dst_frames, Tensor patch_ids) -> Tensor coords",
        tags);
  m.def("reproject_backward(Tensor grad_coords, Tensor poses, Tensor patches, "
        "Tensor intrinsics, Tensor src_frames, Tensor dst_frames, Tensor patch_ids) -> "
        "(Tensor grad_poses, Tensor grad_patches)",
        tags);
}

#define TV_BACKEND_KERNELS(key)                                                 \
  TV_LIBRARY_IMPL(TESSVAR_OPERATORS, key, m) {                                  \
    using namespace tessvar::operators;                                         \
    m.impl("forward", &forward_kernel);                                         \
    m.impl("neighbors", &neighbors_kernel);                                     \
    m.impl("reproject", &reproject_kernel);                                     \
    m.impl("reproject_backward", &tessvar::reproject_backward);                 \
  }
TV_BACKEND_KERNELS(CPU)
TV_BACKEND_KERNELS(CUDA)

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Meta, m) {
  using namespace tessvar::operators;
  m.impl("forward", &forward_meta);
  m.impl("neighbors", &neighbors_meta);
  m.impl("reproject", &reproject_meta);
  m.impl("reproject_backward", &reproject_backward_meta);
}

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Negative, m) {
  m.impl("forward", &tessvar::operators::forward_math_bits);
}

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Conjugate, m) {
  m.impl("forward", &tessvar::operators::forward_math_bits);
}

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Autograd, m) {
  m.impl("neighbors", torch::autograd::autogradNotImplementedFallback());
  m.impl("reproject_backward", torch::autograd::autogradNotImplementedFallback());
}
