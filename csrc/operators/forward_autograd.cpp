// forward under autograd, as one of PyTorch's own in-place operations that are not
// differentiable: a leaf that requires grad (or a view of one) is refused with PyTorch's error
// before anything is written, and when any input requires grad the updated tensors take a history
// whose backward raises "derivative for tessvar::forward is not implemented" instead of silently
// using the values they held before. The version counters of poses and patches advance in the
// kernels, once the inputs have passed their checks (check::advance_versions).
#include <ATen/core/LegacyTypeDispatch.h>
#include <torch/csrc/autograd/VariableTypeUtils.h>
#include <torch/csrc/autograd/functions/basic_ops.h>
#include <torch/library.h>

#include "host/checks.h"
#include "operators.h"

#define TV_LIBRARY_IMPL(ns, key, m) TORCH_LIBRARY_IMPL(ns, key, m)

namespace tessvar {
namespace operators {
namespace {

using Tensor = const at::Tensor&;

void forward_autograd(Tensor poses, Tensor patches, Tensor intrinsics, Tensor targets,
                      Tensor weights, Tensor damping, Tensor src_frames, Tensor dst_frames,
                      Tensor patch_ids, c10::SymInt frame_begin, c10::SymInt frame_end,
                      c10::SymInt iterations) {
  check::defined({{"poses", poses}, {"patches", patches}});
  torch::autograd::check_inplace(poses, true);
  torch::autograd::check_inplace(patches, true);
  c10::intrusive_ptr<torch::autograd::Node> history;
  if (torch::autograd::compute_requires_grad(poses, patches, intrinsics, targets, weights,
                                             damping)) {
    history = c10::make_intrusive<torch::autograd::NotImplemented>(
        "tessvar::forward", torch::autograd::collect_next_edges(poses, patches, intrinsics,
                                                                targets, weights, damping));
  }
  {
    const at::AutoDispatchBelowAutograd below_autograd;
    forward(poses, patches, intrinsics, targets, weights, damping, src_frames, dst_frames,
            patch_ids, std::move(frame_begin), std::move(frame_end), std::move(iterations));
  }
  torch::autograd::rebase_history(std::vector<at::Tensor>{poses, patches}, history);
}

}  // namespace
}  // namespace operators
}  // namespace tessvar

TV_LIBRARY_IMPL(TESSVAR_OPERATORS, Autograd, m) {
  m.impl("forward", &tessvar::operators::forward_autograd);
}
