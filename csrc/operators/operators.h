// The module's operators as registered with PyTorch's dispatcher, and calls into them.
//
// Every build of these sources registers its operators under its own extension name (tessvar for
// the module, other names for the test builds), so several builds can share a process.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/SymInt.h>
#include <c10/macros/Macros.h>

#include <tuple>

#define TESSVAR_OPERATORS TORCH_EXTENSION_NAME
#define TESSVAR_OPERATOR(name) C10_STRINGIZE(TESSVAR_OPERATORS) "::" name

namespace tessvar {
namespace operators {

// Calls through the dispatcher, as torch.ops.tessvar.<name> does: the same kernels, the same
// autograd and version-counter handling. The integers stay symbolic under torch.compile and
// torch.export; the kernels check their range when they run.
void forward(const at::Tensor& poses, const at::Tensor& patches, const at::Tensor& intrinsics,
             const at::Tensor& targets, const at::Tensor& weights, const at::Tensor& damping,
             const at::Tensor& src_frames, const at::Tensor& dst_frames,
             const at::Tensor& patch_ids, c10::SymInt frame_begin, c10::SymInt frame_end,
             c10::SymInt iterations);

at::Tensor reproject(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids);

std::tuple<at::Tensor, at::Tensor> neighbors(const at::Tensor& group_keys,
                                             const at::Tensor& order_keys);

std::tuple<at::Tensor, at::Tensor> reproject_backward(
    const at::Tensor& grad_coords, const at::Tensor& poses, const at::Tensor& patches,
    const at::Tensor& intrinsics, const at::Tensor& src_frames, const at::Tensor& dst_frames,
    const at::Tensor& patch_ids);

}  // namespace operators
}  // namespace tessvar
