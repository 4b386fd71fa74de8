// CPU layer: runs the per-item bodies over all items on the layer's thread pool (parallel.h).
// The assembly lives in assembly_cpu.cpp.
#include <ATen/core/Tensor.h>

#include "accessors.h"
#include "backends/backend.h"
#include "math/edge_math.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Items per task: keeps small problems on the calling thread. A pose's retraction costs a small
// fraction of an edge's reprojection, so its tasks take many more items.
constexpr int64_t kEdgeGrain = 256;
constexpr int64_t kRetractionGrain = 32768;
// A patch's retraction within forward, in nanoseconds on one of 5 threads (measured with perf in
// a typical call): its depths were read by every thread's linearisation just before, so each of
// its cache lines is taken back from the other cores first, which one thread alone does serially.
constexpr double kPatchRetractionNanoseconds = 25;
constexpr int64_t kPatchRetractionGrain = grain_of(kPatchRetractionNanoseconds);

}  // namespace

// Fills the caller's coords tensor in place, so it must be allocated before the call.
void launch_reproject(const at::Tensor& poses, const at::Tensor& patches,
                      const at::Tensor& intrinsics, const at::Tensor& src_frames,
                      const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                      const at::Tensor& coords) {
  const auto poses_a = acc<float, 2>(poses);
  const auto patches_a = acc<float, 4>(patches);
  const auto intrinsics_a = acc<float, 2>(intrinsics);
  const auto src_a = acc<int64_t, 1>(src_frames);
  const auto dst_a = acc<int64_t, 1>(dst_frames);
  const auto ids_a = acc<int64_t, 1>(patch_ids);
  auto coords_a = acc<float, 4>(coords);
  const int64_t edges = src_a.size(0);
  // parallel_for would skip an empty range anyway, but returning here also keeps camera_of from
  // reading the intrinsics when there is no edge.
  if (edges == 0) return;
  // Built once before the loop: every edge shares this one camera, and the tasks only read it.
  const Camera cam = camera_of(intrinsics_a);
  // With 600 edges the chunks are [0, 256), [256, 512) and [512, 600), whatever the thread count.
  parallel_for(0, edges, kEdgeGrain, [&](int64_t first, int64_t last) {
    // The body takes an int index, so the edge count must fit in 32 bits.
    for (int64_t e = first; e < last; e++)
      reproject_edge(static_cast<int>(e), poses_a, patches_a, cam, src_a, dst_a, ids_a, coords_a);
  });
}

// Updates poses in place.
void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update) {
  auto poses_a = acc<float, 2>(poses);
  const auto update_a = acc<float, 2>(pose_update);
  // Items are offsets from frame_begin: frames 2 to 10 give k = 0 .. 7, and an empty or reversed
  // range does nothing. Widening before the subtraction keeps it from overflowing int.
  parallel_for(0, static_cast<int64_t>(frame_end) - frame_begin, kRetractionGrain,
                   [&](int64_t first, int64_t last) {
                     for (int64_t k = first; k < last; k++)
                       retract_pose(static_cast<int>(k), frame_begin, poses_a, update_a);
                   });
}

void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update) {
  const auto active_a = acc<int64_t, 1>(active_patches);
  auto patches_a = acc<float, 4>(patches);
  const auto update_a = acc<float, 1>(depth_update);
  parallel_for(0, active_a.size(0), kPatchRetractionGrain, [&](int64_t first, int64_t last) {
    for (int64_t n = first; n < last; n++)
      retract_patch(static_cast<int>(n), active_a, patches_a, update_a);
  });
}

// Counterpart of launch_reproject: it takes the same geometry and edge lists plus the gradient of
// coords, and hands the body three writable gradient tensors that the caller has allocated.
void launch_reproject_backward(const at::Tensor& poses, const at::Tensor& patches,
                               const at::Tensor& intrinsics, const at::Tensor& src_frames,
                               const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                               const at::Tensor& grad_coords, const at::Tensor& grad_src_pose,
                               const at::Tensor& grad_dst_pose, const at::Tensor& grad_patch) {
  const auto poses_a = acc<float, 2>(poses);
  const auto patches_a = acc<float, 4>(patches);
  const auto intrinsics_a = acc<float, 2>(intrinsics);
  const auto src_a = acc<int64_t, 1>(src_frames);
  const auto dst_a = acc<int64_t, 1>(dst_frames);
  const auto ids_a = acc<int64_t, 1>(patch_ids);
  const auto grad_a = acc<float, 4>(grad_coords);
  auto src_pose_a = acc<float, 2>(grad_src_pose);
  auto dst_pose_a = acc<float, 2>(grad_dst_pose);
  auto patch_a = acc<float, 4>(grad_patch);
  const int64_t edges = src_a.size(0);
  // With no edges the gradient tensors are left as the caller passed them.
  if (edges == 0) return;
  const Camera cam = camera_of(intrinsics_a);
  // Same grain as the forward pass, so an edge falls into the same chunk in both.
  parallel_for(0, edges, kEdgeGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++)
      reproject_edge_backward(static_cast<int>(e), poses_a, patches_a, cam, src_a, dst_a, ids_a,
                              grad_a, src_pose_a, dst_pose_a, patch_a);
  });
}

}  // namespace cpu
}  // namespace tessvar
