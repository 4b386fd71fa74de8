// Host side of the CUDA backend: builds the packed accessors and launches the kernels.
#include <ATen/core/Tensor.h>

#include "backends/backend.h"
#include "kernels.cuh"
#if defined(TESSVAR_EMULATED_CUDA)
#include "backends/cuda/emulation/launch_emulated.h"
#else
#include "launch.cuh"
#endif

namespace tessvar {
namespace cuda {
namespace {
template <typename T, size_t N>
Acc<T, N> acc(const at::Tensor& tensor) {
  return tensor.packed_accessor32<T, N, RestrictPtrTraits>();
}
}  // namespace

void launch_reproject(const at::Tensor& poses, const at::Tensor& patches,
                      const at::Tensor& intrinsics, const at::Tensor& src_frames,
                      const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                      const at::Tensor& coords) {
  launch(poses.device(), src_frames.size(0), reproject, acc<float, 2>(poses),
         acc<float, 4>(patches), acc<float, 2>(intrinsics), acc<int64_t, 1>(src_frames),
         acc<int64_t, 1>(dst_frames), acc<int64_t, 1>(patch_ids), acc<float, 4>(coords));
}

void launch_assembly(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& targets,
                     const at::Tensor& weights, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                     const at::Tensor& patch_slot, const at::Tensor& pose_hessian,
                     const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                     const at::Tensor& pose_rhs, const at::Tensor& depth_rhs, int frame_begin) {
  launch(poses.device(), src_frames.size(0), reprojection_residuals_and_hessian,
         acc<float, 2>(poses), acc<float, 4>(patches), acc<float, 2>(intrinsics),
         acc<float, 2>(targets), acc<float, 2>(weights), acc<int64_t, 1>(src_frames),
         acc<int64_t, 1>(dst_frames), acc<int64_t, 1>(patch_ids), acc<int64_t, 1>(patch_slot),
         acc<float, 2>(pose_hessian), acc<float, 2>(pose_depth_hessian),
         acc<float, 1>(depth_hessian), acc<float, 1>(pose_rhs), acc<float, 1>(depth_rhs),
         frame_begin);
}

void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update) {
  launch(poses.device(), static_cast<int64_t>(frame_end) - frame_begin, pose_retr_kernel,
         frame_begin, frame_end, acc<float, 2>(poses), acc<float, 2>(pose_update));
}

void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update) {
  launch(patches.device(), active_patches.size(0), patch_retr_kernel,
         acc<int64_t, 1>(active_patches), acc<float, 4>(patches), acc<float, 1>(depth_update));
}

void launch_reproject_backward(const at::Tensor& poses, const at::Tensor& patches,
                               const at::Tensor& intrinsics, const at::Tensor& src_frames,
                               const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                               const at::Tensor& grad_coords, const at::Tensor& grad_src_pose,
                               const at::Tensor& grad_dst_pose, const at::Tensor& grad_patch) {
  launch(poses.device(), src_frames.size(0), reproject_backward, acc<float, 2>(poses),
         acc<float, 4>(patches), acc<float, 2>(intrinsics), acc<int64_t, 1>(src_frames),
         acc<int64_t, 1>(dst_frames), acc<int64_t, 1>(patch_ids), acc<float, 4>(grad_coords),
         acc<float, 2>(grad_src_pose), acc<float, 2>(grad_dst_pose), acc<float, 4>(grad_patch));
}

}  // namespace cuda
}  // namespace tessvar
