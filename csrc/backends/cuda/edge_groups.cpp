// The edges grouped by what they add to, once per call, so that each sum of the normal equations
// has one owner that reads its edges in ascending order: the sort is stable and its keys are
// formed in edge order.
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/maximum.h>
#include <ATen/ops/minimum.h>
#include <ATen/ops/searchsorted.h>
#include <ATen/ops/sort.h>
#include <ATen/ops/stack.h>
#include <ATen/ops/where.h>

#include "backends/backend.h"
#include "edge_terms.h"
#include "launches.h"

namespace tessvar {
namespace cuda {
namespace {

// Records grouped by key, keys[r] in [0, groups) or -1 for none; the records of one key keep the
// order of r.
Grouped group(const at::Tensor& keys, const at::Tensor& records, int64_t groups) {
  const auto [sorted, order] = at::sort(keys.view(-1), /*stable=*/true, 0, false);
  return {records.view(-1).index_select(0, order),
          at::searchsorted(sorted, at::arange(groups + 1, keys.options()))};
}

}  // namespace

EdgeGroups group_edges(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                       const at::Tensor& patch_slot, int frame_begin, int64_t N, int64_t M) {
  const int64_t E = src_frames.size(0);
  const at::Tensor I = src_frames - frame_begin;
  const at::Tensor J = dst_frames.narrow(0, 0, E) - frame_begin;
  const at::Tensor& s = patch_slot;
  const at::Tensor e = at::arange(E, src_frames.options());
  const at::Tensor free_i = I >= 0, free_j = J >= 0, both = free_i & free_j;
  const at::Scalar none = -1;
  const auto keyed = [&](const at::Tensor& valid, const at::Tensor& key) {
    return at::where(valid, key, none);
  };
  // Per edge: (I, I) and (J, J), then (min, max) and, when I = J, the mirrored cross term.
  const at::Tensor low = at::minimum(I, J), high = at::maximum(I, J);
  const at::Tensor pair_keys = at::stack({keyed(free_i, I * (N + 1)), keyed(free_j, J * (N + 1)),
                                          keyed(both, low * N + high),
                                          keyed(both & (I == J), I * (N + 1))}, 1);
  const at::Tensor pair_records = at::stack(
      {4 * e, 4 * e + 3, 4 * e + 1 + (I > J).to(e.scalar_type()), 4 * e + 2}, 1);
  const at::Tensor role_records = at::stack({2 * e, 2 * e + 1}, 1);
  return {group(pair_keys, pair_records, N * N),
          group(at::stack({keyed(free_i, I * M + s), keyed(free_j, J * M + s)}, 1), role_records,
                N * M),
          group(at::stack({keyed(free_i, I), keyed(free_j, J)}, 1), role_records, N),
          group(s, e, M)};
}

// The dense buffers the tests read: the CUDA path's sums without the elimination's factors.
void launch_assembly(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& targets,
                     const at::Tensor& weights, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                     const at::Tensor& patch_slot, const at::Tensor& pose_hessian,
                     const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                     const at::Tensor& pose_rhs, const at::Tensor& depth_rhs, int frame_begin) {
  const int64_t N = pose_rhs.size(0) / 6, M = depth_rhs.size(0);
  const EdgeGroups groups = group_edges(src_frames, dst_frames, patch_slot, frame_begin, N, M);
  const at::Tensor edge_terms = at::empty({src_frames.size(0), kEdgeTerms}, poses.options());
  launch_linearization(poses, patches, intrinsics, targets, weights, src_frames, dst_frames,
                       patch_ids, edge_terms);
  const at::Tensor none = at::empty({0}, poses.options());
  launch_normal_equations(edge_terms, groups, none, pose_hessian, pose_depth_hessian,
                          depth_hessian, pose_rhs, depth_rhs, none, none.view({0, 0, 0}));
}

}  // namespace cuda
}  // namespace tessvar
