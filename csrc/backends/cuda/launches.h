// The CUDA backend's own launches, beyond those every backend has (backend.h), and its one way
// to read device values on the host.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace tessvar {
namespace cuda {

// Edges grouped for the sums: group g's records are records[offsets[g]] .. records[offsets[g+1]-1].
struct Grouped {
  at::Tensor records, offsets;
};

// The four groupings of a call's edges: pose blocks by frame pair (X, Y),
// X ≤ Y, key X·N + Y, record edge·4 + 2·(row role) + (column role); pose-depth columns by free
// frame and slot, key X·M + s, record edge·2 + role; pose right-hand sides by free frame, key X,
// the same records; inverse depths by slot, key s, record edge. Role 0 is the source frame's.
struct EdgeGroups {
  Grouped pairs, frame_slots, frames, slots;
};
// Once per call, with N free frames and M slots.
EdgeGroups group_edges(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                       const at::Tensor& patch_slot, int frame_begin, int64_t N, int64_t M);

// Rows of 30 floats per edge (kernels.cuh): the edges linearised around poses and patches.
void launch_linearization(const at::Tensor& poses, const at::Tensor& patches,
                          const at::Tensor& intrinsics, const at::Tensor& targets,
                          const at::Tensor& weights, const at::Tensor& src_frames,
                          const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                          const at::Tensor& edge_terms);
// Every entry of the five normal-equation buffers from the edge terms; when depth_inverse has
// entries (else damping, depth_inverse and slot_major are empty) also depth_inverse =
// 1 / (depth_hessian + damping) and slot_major (M, 2, 6N): row s the column s of
// pose_depth_hessian ∘ depth_inverse, then of pose_depth_hessian.
void launch_normal_equations(const at::Tensor& edge_terms, const EdgeGroups& groups,
                             const at::Tensor& damping, const at::Tensor& pose_hessian,
                             const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                             const at::Tensor& pose_rhs, const at::Tensor& depth_rhs,
                             const at::Tensor& depth_inverse, const at::Tensor& slot_major);
// The damped reduced pose system S and its right-hand side, in double, from the buffers and
// slot_major; then the back-substitution's u − Gᵀ·Δx from the pose step Δx (6N, 1), in double.
// Each entry has one owner, its sums in float chunks combined in double.
void launch_reduced_system(const at::Tensor& pose_hessian, const at::Tensor& slot_major,
                           const at::Tensor& pose_rhs, const at::Tensor& depth_rhs,
                           const at::Tensor& reduced_hessian, const at::Tensor& reduced_rhs);
void launch_back_substitution(const at::Tensor& pose_depth_hessian, const at::Tensor& depth_rhs,
                              const at::Tensor& pose_step, const at::Tensor& depth_update);
// observed[patch_ids[e]] = 1 for every edge e.
void launch_mark_observed(const at::Tensor& patch_ids, const at::Tensor& observed);
// pose_update (N, 6) ← the pose step rounded to float, depth_update ← depth_inverse ∘
// depth_update, and the iteration's failure recorded in status (kernels.cuh); factorisation
// (int32) undefined when there is no pose system.
void launch_iteration_status(int iteration, const at::Tensor& factorisation,
                             const at::Tensor& pose_step, const at::Tensor& pose_update,
                             const at::Tensor& depth_update, const at::Tensor& depth_inverse,
                             const at::Tensor& status);
// The retractions, skipped on the device once status records a failed iteration.
void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update, const at::Tensor& status);
void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update, const at::Tensor& status);

// The values of a device tensor on the host: a blocking device-to-host transfer, the only one the
// CUDA path makes, counted.
at::Tensor read_on_host(const at::Tensor& values);
// The number of such transfers since the module loaded.
int64_t host_synchronizations();

}  // namespace cuda
}  // namespace tessvar
