// Registration of the module's operators with PyTorch's dispatcher.
//
// Schemas state what each operator mutates and returns; their integers are SymInt, so that
// torch.compile and torch.export keep window bounds and iteration counts symbolic instead of
// compiling once per value. The CPU and CUDA keys share one kernel per operator (the host
// functions pick the backend from the tensors' device), the Meta key holds the shape functions
// that torch.compile, torch.export and meta tensors use, and the autograd keys
// say how each operator differentiates: reproject through its backward (reproject_autograd.cpp),
// forward as a non-differentiable in-place operation (forward_autograd.cpp), neighbors and the
// backward itself not at all, through PyTorch's own fallback for non-differentiable operators.
#include "operators.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/ops/empty.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <torch/csrc/autograd/autograd_not_implemented_fallback.h>
#include <torch/cuda.h>
#include <torch/library.h>

#include <limits>

#include "checks.h"
#include "ops.h"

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

// The host functions take 32-bit integers; the schema's SymInt is 64 bits wide.
int narrowed(const char* name, int64_t value) {
  TORCH_CHECK_VALUE(value >= std::numeric_limits<int>::min() &&
                        value <= std::numeric_limits<int>::max(),
                    name, " is ", value, ", outside the 32-bit range");
  return static_cast<int>(value);
}

// Calls on inference tensors alone skip the ADInplaceOrView kernel (forward_autograd.cpp), so the
// kernel repeats its refusal: an inference tensor has no version counter, and bumping it raises
// PyTorch's own error for an in-place update outside inference mode and does nothing inside it.
void refuse_inference_update(const at::Tensor& tensor) {
  if (tensor.is_inference()) tensor.unsafeGetTensorImpl()->bump_version();
}

void forward_kernel(Tensor poses, Tensor patches, Tensor intrinsics, Tensor targets,
                    Tensor weights, Tensor damping, Tensor src_frames, Tensor dst_frames,
                    Tensor patch_ids, int64_t frame_begin, int64_t frame_end,
                    int64_t iterations) {
  refuse_inference_update(poses);
  refuse_inference_update(patches);
  tessvar::tessvar(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
                   patch_ids, narrowed("frame_begin", frame_begin),
                   narrowed("frame_end", frame_end), narrowed("iterations", iterations));
}

at::Tensor reproject_kernel(Tensor poses, Tensor patches, Tensor intrinsics, Tensor src_frames,
                            Tensor dst_frames, Tensor patch_ids) {
  return cuda_reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

std::tuple<at::Tensor, at::Tensor> neighbors_kernel(Tensor group_keys, Tensor order_keys) {
  const std::vector<at::Tensor> edges = tessvar::neighbors(group_keys, order_keys);
  return {edges[0], edges[1]};
}

// Shape functions: sizes only, never data, and the integers left symbolic. A call that mixes meta
// tensors with tensors of another device also lands here, and gets the host functions' device
// error.
void forward_meta(Tensor poses, Tensor patches, Tensor intrinsics, Tensor targets, Tensor weights,
                  Tensor damping, Tensor src_frames, Tensor dst_frames, Tensor patch_ids,
                  c10::SymInt, c10::SymInt, c10::SymInt) {
  check::same_device({{"poses", poses},
                      {"patches", patches},
                      {"intrinsics", intrinsics},
                      {"targets", targets},
                      {"weights", weights},
                      {"damping", damping},
                      {"src_frames", src_frames},
                      {"dst_frames", dst_frames},
                      {"patch_ids", patch_ids}});
}

at::Tensor reproject_meta(Tensor poses, Tensor patches, Tensor intrinsics, Tensor src_frames,
                          Tensor dst_frames, Tensor patch_ids) {
  check::same_device({{"poses", poses},
                      {"patches", patches},
                      {"intrinsics", intrinsics},
                      {"src_frames", src_frames},
                      {"dst_frames", dst_frames},
                      {"patch_ids", patch_ids}});
  const c10::SymInt patch_size = patches.sym_size(3);
  return at::empty_symint({1, src_frames.sym_size(0), 2, patch_size, patch_size},
                          poses.options());
}

// prev_edges and next_edges: one int64 entry per edge, on `device`.
std::tuple<at::Tensor, at::Tensor> edge_lists(const at::Tensor& group_keys, at::Device device) {
  const auto options = at::TensorOptions(at::kLong).device(device);
  const c10::SymInt edges = group_keys.sym_size(0);
  return {at::empty_symint({edges}, options), at::empty_symint({edges}, options)};
}

std::tuple<at::Tensor, at::Tensor> neighbors_meta(Tensor group_keys, Tensor) {
  return edge_lists(group_keys, group_keys.device());
}

std::tuple<at::Tensor, at::Tensor> reproject_backward_meta(Tensor grad_coords, Tensor poses,
                                                           Tensor patches, Tensor intrinsics,
                                                           Tensor src_frames, Tensor dst_frames,
                                                           Tensor patch_ids) {
  check::same_device({{"poses", poses},
                      {"patches", patches},
                      {"intrinsics", intrinsics},
                      {"src_frames", src_frames},
                      {"dst_frames", dst_frames},
                      {"patch_ids", patch_ids},
                      {"grad_coords", grad_coords}});
  return {at::empty_symint(poses.sym_sizes(), poses.options()),
          at::empty_symint(patches.sym_sizes(), patches.options())};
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

std::tuple<at::Tensor, at::Tensor> neighbors_fake(Tensor group_keys, Tensor) {
  at::Device device = group_keys.device();
  if (!device.is_meta() && torch::cuda::is_available())
    device = c10::impl::getDeviceGuardImpl(at::kCUDA)->getDevice();
  return edge_lists(group_keys, device);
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

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Autograd, m) {
  m.impl("neighbors", torch::autograd::autogradNotImplementedFallback());
  m.impl("reproject_backward", torch::autograd::autogradNotImplementedFallback());
}
