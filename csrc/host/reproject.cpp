/*
 * Carries patch samples along edges between frames and, for the backward pass, turns a gradient on
 * the resulting coordinates into gradients on poses and patches. Both entry points hold the
 * dispatch guard for the whole call and build their inputs through the same checked views, so
 * shapes and index values are verified before a kernel is launched. The forward kernel writes the
 * result directly, while the backward one fills per-edge shares that are summed by index
 * afterwards.
 */
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "backends/backend.h"
#include "checks.h"
#include "ops.h"
#include "plain_dispatch.h"

namespace tessvar {

namespace {

// The views the kernels take: read-only, so compact copies where the caller's elements lie
// further apart than 32-bit offsets reach.
struct ReprojectInputs {
  at::Tensor poses;       // (F, 7)
  at::Tensor patches;     // (K, 3, P, P)
  at::Tensor intrinsics;  // (C, 4)
  at::Tensor src_frames, dst_frames, patch_ids;
};

// Checks the inputs of a reprojection and returns the views the kernels take.
ReprojectInputs checked_views(const at::Tensor& poses, const at::Tensor& patches,
                              const at::Tensor& intrinsics, const at::Tensor& src_frames,
                              const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  check::reproject_arguments(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  const int64_t patch_size = patches.size(-1);
  // The -1 absorbs an optional leading 1: poses (1, 5, 7) become (5, 7). It needs the patch size
  // of at least 1 checked above, since with P = 0 the row count could not be inferred.
  ReprojectInputs viewed{check::addressable_copy(poses.view({-1, 7})),
                         check::addressable_copy(patches.view({-1, 3, patch_size, patch_size})),
                         check::addressable_copy(intrinsics.view({-1, 4})),
                         check::addressable_copy(src_frames),
                         check::addressable_copy(dst_frames),
                         check::addressable_copy(patch_ids)};
  const int64_t frames = viewed.poses.size(0);
  const std::string frame_count = "poses has " + std::to_string(frames) + " frames";
  const int64_t patch_count = viewed.patches.size(0);
  // With 5 frames, index 4 passes and 5 raises. The undefined tensor asks for no distinct count,
  // and the returned summary is not needed.
  check::index_ranges({{{"src_frames", viewed.src_frames}, frames, frame_count},
                       {{"dst_frames", viewed.dst_frames}, frames, frame_count},
                       {{"patch_ids", viewed.patch_ids}, patch_count,
                        "patches has " + std::to_string(patch_count) + " patches"}},
                      at::Tensor(), 0);
  return viewed;
}

}  // namespace

at::Tensor cuda_reproject(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                          at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids) {
  const PlainDispatch plain;
  const ReprojectInputs in =
      checked_views(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  const int64_t edges = src_frames.size(0);
  const int64_t patch_size = in.patches.size(3);
  // Uninitialised, so the kernel has to write every element.
  at::Tensor coords = at::empty({edges, 2, patch_size, patch_size}, in.poses.options());
  launch_reproject(in.poses, in.patches, in.intrinsics, in.src_frames, in.dst_frames,
                   in.patch_ids, coords);
  // The leading 1 gives the shape that coords_gradient later requires of grad_coords.
  return coords.view({1, edges, 2, patch_size, patch_size});
}

std::tuple<at::Tensor, at::Tensor> reproject_backward(
    const at::Tensor& grad_coords, const at::Tensor& poses, const at::Tensor& patches,
    const at::Tensor& intrinsics, const at::Tensor& src_frames, const at::Tensor& dst_frames,
    const at::Tensor& patch_ids) {
  const PlainDispatch plain;
  const ReprojectInputs in =
      checked_views(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  // Comes after checked_views because it reads sizes of patches and src_frames that are validated
  // there.
  check::coords_gradient(grad_coords, poses, patches, src_frames);
  const int64_t edges = src_frames.size(0);
  const int64_t patch_size = in.patches.size(3);

  // Each edge's shares, then their sums per frame and per patch.
  const auto options = in.poses.options();
  // One row per edge keeps the shares of edges that meet in a frame or patch apart until they are
  // summed.
  const at::Tensor grad_src_pose = at::empty({edges, 7}, options);
  const at::Tensor grad_dst_pose = at::empty({edges, 7}, options);
  const at::Tensor grad_patch = at::empty({edges, 3, patch_size, patch_size}, options);
  launch_reproject_backward(in.poses, in.patches, in.intrinsics, in.src_frames, in.dst_frames,
                            in.patch_ids,
                            check::addressable_copy(
                                grad_coords.reshape({edges, 2, patch_size, patch_size})),
                            grad_src_pose, grad_dst_pose, grad_patch);
  at::Tensor grad_poses = at::zeros(in.poses.sizes(), options);
  // Repeated indices accumulate: for edges 0→1 and 1→2, frame 1 receives the destination share of
  // the first and the source share of the second. Frames without edges keep zero.
  grad_poses.index_add_(0, src_frames, grad_src_pose).index_add_(0, dst_frames, grad_dst_pose);
  at::Tensor grad_patches = at::zeros(in.patches.sizes(), options);
  grad_patches.index_add_(0, patch_ids, grad_patch);
  // Restores the leading 1 if the caller passed one, so each gradient matches its input's shape.
  return {grad_poses.view(poses.sizes()), grad_patches.view(patches.sizes())};
}

}  // namespace tessvar
