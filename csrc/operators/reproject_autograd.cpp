// reproject under autograd: differentiable with respect to poses (the stored translation and
// quaternion entries) and patches (all three channels of every sample). The backward is an
// operator of its own, so torch.compile and torch.export trace it like any other.
#include <ATen/core/LegacyTypeDispatch.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/library.h>

#include "host/checks.h"
#include "operators.h"

// The extra macro layer makes the preprocessor expand ns before TORCH_LIBRARY_IMPL receives it, so
// TESSVAR_OPERATORS arrives as this build's extension name and not as its own spelling.
#define TV_LIBRARY_IMPL(ns, key, m) TORCH_LIBRARY_IMPL(ns, key, m)

namespace tessvar {
namespace operators {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

struct Reprojection : public torch::autograd::Function<Reprojection> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& poses,
                            const at::Tensor& patches, const at::Tensor& intrinsics,
                            const at::Tensor& src_frames, const at::Tensor& dst_frames,
                            const at::Tensor& patch_ids) {
    // The order here fixes the indices in backward: saved[0] is poses, saved[5] is patch_ids.
    // Saving through the context also makes autograd raise an error if one of these tensors was
    // changed in place before backward runs.
    ctx->save_for_backward({poses, patches, intrinsics, src_frames, dst_frames, patch_ids});
    // Without this guard the reproject call below would dispatch to the Autograd kernel again and
    // recurse without end; with it, the call goes on to the backend kernel.
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    return reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    // Index 2 is the position of intrinsics among forward's tensor arguments. The check sits in
    // backward, so intrinsics that require a gradient fail only once a gradient is asked for.
    TORCH_CHECK(!ctx->needs_input_grad(2),
                "the derivative of tessvar reproject with respect to intrinsics is not "
                "implemented; it is differentiable with respect to poses and patches");
    const variable_list saved = ctx->get_saved_variables();
    auto [grad_poses, grad_patches] =
        reproject_backward(grads[0], saved[0], saved[1], saved[2], saved[3], saved[4], saved[5]);
    // One entry per tensor argument of forward, in the same order; an undefined tensor means no
    // gradient.
    return {grad_poses, grad_patches, at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

at::Tensor reproject_autograd(const at::Tensor& poses, const at::Tensor& patches,
                              const at::Tensor& intrinsics, const at::Tensor& src_frames,
                              const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  check::defined({{"poses", poses},
                  {"patches", patches},
                  {"intrinsics", intrinsics},
                  {"src_frames", src_frames},
                  {"dst_frames", dst_frames},
                  {"patch_ids", patch_ids}});
  return Reprojection::apply(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
}

}  // namespace
}  // namespace operators
}  // namespace tessvar

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Autograd, m) {
  m.impl("reproject", &tessvar::operators::reproject_autograd);
}
