// The one place that picks a backend: CUDA tensors go to the CUDA kernels, CPU tensors to the CPU
// layer. The emulated test build runs the CUDA kernels on the host for CPU tensors.
#include <c10/util/Exception.h>

#include <cstdio>

#include "backend.h"

namespace tessvar {

// Refuses a CUDA tensor only when neither CUDA macro is defined; in the other builds the check is
// compiled out and each tensor passes.
void require_backend(const at::Tensor& tensor) {
#if !defined(WITH_CUDA) && !defined(TESSVAR_EMULATED_CUDA)
  TORCH_CHECK(!tensor.is_cuda(),
              "tessvar was built without CUDA support; pass CPU tensors or rebuild it with CUDA");
#else
  (void)tensor;
#endif
}

namespace {
// The emulated build answers true whatever the device, so host tensors reach the CUDA kernels.
// Otherwise require_backend runs first: without CUDA support a CUDA tensor raises there instead of
// falling through to the CPU layer, and the answer for the rest is false.
bool runs_cuda_kernels(const at::Tensor& tensor) {
#if defined(TESSVAR_EMULATED_CUDA)
  (void)tensor;
  return true;
#else
  require_backend(tensor);
  return tensor.is_cuda();
#endif
}
}  // namespace

bool uses_cpu_layer(const at::Tensor& tensor) { return !runs_cuda_kernels(tensor); }

#if defined(WITH_CUDA) || defined(TESSVAR_EMULATED_CUDA)
// Both arms are compiled though one runs, so cpu:: and cuda:: must each declare the function for
// the same arguments, with matching result types. The tensor only picks the arm and must be
// repeated in the arguments if the function needs it.
#define TV_DISPATCH(tensor, launch, ...) \
  (runs_cuda_kernels(tensor) ? cuda::launch(__VA_ARGS__) : cpu::launch(__VA_ARGS__))
#else
// The left side of the comma is evaluated for its check alone and its result dropped: a CUDA
// tensor raises before the CPU function starts. The value of the expression is that of the CPU
// call.
#define TV_DISPATCH(tensor, launch, ...) (runs_cuda_kernels(tensor), cpu::launch(__VA_ARGS__))
#endif

void launch_reproject(const at::Tensor& poses, const at::Tensor& patches,
                      const at::Tensor& intrinsics, const at::Tensor& src_frames,
                      const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                      const at::Tensor& coords) {
  TV_DISPATCH(poses, launch_reproject, poses, patches, intrinsics, src_frames, dst_frames,
              patch_ids, coords);
}

void launch_assembly(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& targets,
                     const at::Tensor& weights, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                     const at::Tensor& patch_slot, const at::Tensor& pose_hessian,
                     const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                     const at::Tensor& pose_rhs, const at::Tensor& depth_rhs, int frame_begin) {
  // With neither CUDA macro defined this throws for both kinds of tensor, a CUDA one inside
  // require_backend and a CPU one here, so the call below can be compiled out. In the emulated
  // build it does not throw.
  TORCH_CHECK(!uses_cpu_layer(poses),
              "launch_assembly: the CPU layer solves block-sparse and has no dense assembly");
#if defined(WITH_CUDA) || defined(TESSVAR_EMULATED_CUDA)
  cuda::launch_assembly(poses, patches, intrinsics, targets, weights, src_frames, dst_frames,
                        patch_ids, patch_slot, pose_hessian, pose_depth_hessian, depth_hessian,
                        pose_rhs, depth_rhs, frame_begin);
#endif
}

void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update) {
  TV_DISPATCH(poses, launch_pose_retr, frame_begin, frame_end, poses, pose_update);
}

void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update) {
  // Chosen by patches, the tensor updated here, since no poses are passed.
  TV_DISPATCH(patches, launch_patch_retr, active_patches, patches, depth_update);
}

void launch_reproject_backward(const at::Tensor& poses, const at::Tensor& patches,
                               const at::Tensor& intrinsics, const at::Tensor& src_frames,
                               const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                               const at::Tensor& grad_coords, const at::Tensor& grad_src_pose,
                               const at::Tensor& grad_dst_pose, const at::Tensor& grad_patch) {
  TV_DISPATCH(poses, launch_reproject_backward, poses, patches, intrinsics, src_frames,
              dst_frames, patch_ids, grad_coords, grad_src_pose, grad_dst_pose, grad_patch);
}

// The backend is picked once, from the poses; the caller then works through the returned object
// without dispatching again.
std::unique_ptr<Iterations> make_iterations(const Problem& problem) {
  return TV_DISPATCH(problem.poses, make_iterations, problem);
}

std::string solve_memory(const at::Tensor& poses, int64_t N, int64_t M, int64_t E) {
  // poses serves only to select the backend; the estimate itself is formed from the three counts.
  return TV_DISPATCH(poses, solve_memory, N, M, E);
}

IndexSummary summarise_indices(const std::vector<at::Tensor>& indices, const at::Tensor& patch_ids,
                               int64_t patches) {
  // The first index tensor decides for the whole list, so the list must not be empty. That tensor
  // may have no elements, as only its device is looked at.
  return TV_DISPATCH(indices.front(), summarise_indices, indices, patch_ids, patches);
}

// The summary has to come from summarise_indices on the same backend and for the same patch_ids:
// the CUDA version reads back the observed flags and distinct count stored there.
std::pair<at::Tensor, at::Tensor> distinct_patches(const IndexSummary& summary,
                                                   const at::Tensor& patch_ids, int64_t patches) {
  return TV_DISPATCH(patch_ids, distinct_patches, summary, patch_ids, patches);
}

// Divides by 2^30 and keeps one decimal: 1610612736 bytes become "1.5 GiB".
std::string gibibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
  return text;
}

}  // namespace tessvar
