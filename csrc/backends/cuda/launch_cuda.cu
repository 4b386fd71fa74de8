// Host side of the CUDA backend's kernels: builds the packed accessors and launches them.
#include <ATen/core/Tensor.h>

#include "backends/backend.h"
#include "kernels.cuh"
#include "launches.h"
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

void launch_linearization(const at::Tensor& poses, const at::Tensor& patches,
                          const at::Tensor& intrinsics, const at::Tensor& targets,
                          const at::Tensor& weights, const at::Tensor& src_frames,
                          const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                          const at::Tensor& edge_terms) {
  launch(poses.device(), src_frames.size(0), reprojection_residuals_and_hessian,
         acc<float, 2>(poses), acc<float, 4>(patches), acc<float, 2>(intrinsics),
         acc<float, 2>(targets), acc<float, 2>(weights), acc<int64_t, 1>(src_frames),
         acc<int64_t, 1>(dst_frames), acc<int64_t, 1>(patch_ids), acc<float, 2>(edge_terms));
}

namespace {
Groups groups(const Grouped& grouped) {
  return {acc<int64_t, 1>(grouped.records), acc<int64_t, 1>(grouped.offsets)};
}
}  // namespace

void launch_normal_equations(const at::Tensor& edge_terms, const EdgeGroups& groups_of,
                             const at::Tensor& damping, const at::Tensor& pose_hessian,
                             const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                             const at::Tensor& pose_rhs, const at::Tensor& depth_rhs,
                             const at::Tensor& depth_inverse, const at::Tensor& slot_major) {
  const at::Device device = edge_terms.device();
  const auto terms = acc<float, 2>(edge_terms);
  launch(device, pose_rhs.size(0) + depth_rhs.size(0), normal_equation_vectors, terms,
         groups(groups_of.frames), groups(groups_of.slots), acc<float, 1>(damping),
         acc<float, 1>(pose_rhs), acc<float, 1>(depth_hessian), acc<float, 1>(depth_rhs),
         acc<float, 1>(depth_inverse));
  launch(device, pose_hessian.numel() + pose_depth_hessian.numel(), normal_equation_blocks, terms,
         groups(groups_of.pairs), groups(groups_of.frame_slots), acc<float, 1>(depth_inverse),
         acc<float, 2>(pose_hessian), acc<float, 2>(pose_depth_hessian),
         acc<float, 3>(slot_major));
}

void launch_reduced_system(const at::Tensor& pose_hessian, const at::Tensor& slot_major,
                           const at::Tensor& pose_rhs, const at::Tensor& depth_rhs,
                           const at::Tensor& reduced_hessian, const at::Tensor& reduced_rhs) {
  launch(pose_hessian.device(), pose_hessian.numel() + pose_rhs.size(0), reduced_pose_system,
         acc<float, 2>(pose_hessian), acc<float, 3>(slot_major), acc<float, 1>(pose_rhs),
         acc<float, 1>(depth_rhs), acc<double, 2>(reduced_hessian), acc<double, 1>(reduced_rhs));
}

void launch_back_substitution(const at::Tensor& pose_depth_hessian, const at::Tensor& depth_rhs,
                              const at::Tensor& pose_step, const at::Tensor& depth_update) {
  launch(depth_rhs.device(), depth_rhs.size(0), depth_back_substitution,
         acc<float, 2>(pose_depth_hessian), acc<float, 1>(depth_rhs), acc<double, 2>(pose_step),
         acc<float, 1>(depth_update));
}

void launch_mark_observed(const at::Tensor& patch_ids, const at::Tensor& observed) {
  launch(patch_ids.device(), patch_ids.size(0), mark_observed_patches,
         acc<int64_t, 1>(patch_ids), acc<int64_t, 1>(observed));
}

void launch_iteration_status(int iteration, const at::Tensor& factorisation,
                             const at::Tensor& pose_step, const at::Tensor& pose_update,
                             const at::Tensor& depth_update, const at::Tensor& depth_inverse,
                             const at::Tensor& status) {
  // One block does the work whatever the item count; one item makes one block.
  launch(status.device(), 1, record_iteration_status, iteration,
         factorisation.defined() ? factorisation.const_data_ptr<int>() : nullptr,
         acc<double, 2>(pose_step), acc<float, 2>(pose_update), acc<float, 1>(depth_update),
         acc<float, 1>(depth_inverse), status.data_ptr<int64_t>());
}

void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update, const at::Tensor& status) {
  launch(poses.device(), static_cast<int64_t>(frame_end) - frame_begin, pose_retr_kernel,
         frame_begin, frame_end, acc<float, 2>(poses), acc<float, 2>(pose_update),
         status.defined() ? status.const_data_ptr<int64_t>() : nullptr);
}

void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update, const at::Tensor& status) {
  launch(patches.device(), active_patches.size(0), patch_retr_kernel,
         acc<int64_t, 1>(active_patches), acc<float, 4>(patches), acc<float, 1>(depth_update),
         status.defined() ? status.const_data_ptr<int64_t>() : nullptr);
}

void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update) {
  launch_pose_retr(frame_begin, frame_end, poses, pose_update, at::Tensor());
}

void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update) {
  launch_patch_retr(active_patches, patches, depth_update, at::Tensor());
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
