/*
 * Reprojects patches along edges between frames, and computes the gradients of that reprojection
 * for poses and patches. Both entry points put their inputs through the same check-and-flatten
 * step, allocate the outputs and hand them to a launch function to fill. The forward result
 * carries a leading dimension of 1, and the backward pass expects its incoming gradient in exactly
 * that shape. The backward launch yields separate shares for each edge, which are then summed into
 * the frame and patch rows that the edge refers to.
 */
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>

#include "backend.h"
#include "checks.h"
#include "ops.h"
#include "plain_dispatch.h"

namespace tessvar {

namespace {

// Views that share storage with the caller's tensors, with any leading dimensions folded into the
// row count.
struct ReprojectInputs {
  at::Tensor poses;       // (F, 7)
  at::Tensor patches;     // (K, 3, P, P)
  at::Tensor intrinsics;  // (C, 4)
};

// Checks the inputs of a reprojection and returns the views the kernels take.
ReprojectInputs checked_views(const at::Tensor& poses, const at::Tensor& patches,
                              const at::Tensor& intrinsics, const at::Tensor& src_frames,
                              const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  check::same_device({{"poses", poses},
                      {"patches", patches},
                      {"intrinsics", intrinsics},
                      {"src_frames", src_frames},
                      {"dst_frames", dst_frames},
                      {"patch_ids", patch_ids}});
  for (const check::Named& x : {check::Named{"poses", poses}, check::Named{"patches", patches},
                                check::Named{"intrinsics", intrinsics}})
    check::dtype(x, at::kFloat);
  for (const check::Named& x : {check::Named{"src_frames", src_frames},
                                check::Named{"dst_frames", dst_frames},
                                check::Named{"patch_ids", patch_ids}}) {
    check::dtype(x, at::kLong);
    check::one_dimensional(x);
  }
  // Has to run before patches.size(3) is read and the views are taken, since both depend on the
  // number and order of the dimensions.
  check::camera_shapes(poses, patches, intrinsics);
  const int64_t edges = src_frames.size(0);
  const std::string edge_count = "src_frames has " + std::to_string(edges);
  check::rows({"dst_frames", dst_frames}, edges, edge_count, true);
  check::rows({"patch_ids", patch_ids}, edges, edge_count, true);

  const int64_t patch_size = patches.size(3);
  // The -1 folds the leading dimensions: patches of shape (1, 300, 3, 3, 3) become (300, 3, 3, 3).
  // Dimension 3 is the patch side with or without a leading 1. view does not copy, so it throws if
  // the strides do not allow the fold.
  ReprojectInputs viewed{poses.view({-1, 7}), patches.view({-1, 3, patch_size, patch_size}),
                         intrinsics.view({-1, 4})};
  check::rows({"intrinsics", viewed.intrinsics}, 1, "a camera row is needed", false);
  // Indices are checked against the row count after folding: poses of shape (1, 6, 7) have 6
  // frames, not 1.
  const int64_t frames = viewed.poses.size(0);
  const std::string frame_count = "poses has " + std::to_string(frames) + " frames";
  check::index_range({"src_frames", src_frames}, frames, frame_count);
  check::index_range({"dst_frames", dst_frames}, frames, frame_count);
  check::index_range({"patch_ids", patch_ids}, viewed.patches.size(0),
                     "patches has " + std::to_string(viewed.patches.size(0)) + " patches");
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
  // The memory starts uninitialised, so launch_reproject has to write each entry.
  at::Tensor coords = at::empty({edges, 2, patch_size, patch_size}, in.poses.options());
  launch_reproject(in.poses, in.patches, in.intrinsics, src_frames, dst_frames, patch_ids, coords);
  return coords.view({1, edges, 2, patch_size, patch_size});
}

std::tuple<at::Tensor, at::Tensor> reproject_backward(
    const at::Tensor& grad_coords, const at::Tensor& poses, const at::Tensor& patches,
    const at::Tensor& intrinsics, const at::Tensor& src_frames, const at::Tensor& dst_frames,
    const at::Tensor& patch_ids) {
  const PlainDispatch plain;
  const ReprojectInputs in =
      checked_views(poses, patches, intrinsics, src_frames, dst_frames, patch_ids);
  // The other inputs were already compared with poses in checked_views, so comparing grad_coords
  // with poses alone is enough.
  check::same_device({{"poses", poses}, {"grad_coords", grad_coords}});
  check::dtype({"grad_coords", grad_coords}, at::kFloat);
  const int64_t edges = src_frames.size(0);
  const int64_t patch_size = in.patches.size(3);
  TORCH_CHECK_VALUE(grad_coords.sizes() == at::IntArrayRef({1, edges, 2, patch_size, patch_size}),
                    "grad_coords has shape ", grad_coords.sizes(), " but the coords have shape ",
                    at::IntArrayRef({1, edges, 2, patch_size, patch_size}));

  // Each edge's shares, then their sums per frame and per patch.
  const auto options = in.poses.options();
  // An edge touches two poses, so it has two pose shares. They stay per edge at this stage because
  // several edges may refer to the same frame or patch.
  const at::Tensor grad_src_pose = at::empty({edges, 7}, options);
  const at::Tensor grad_dst_pose = at::empty({edges, 7}, options);
  const at::Tensor grad_patch = at::empty({edges, 3, patch_size, patch_size}, options);
  launch_reproject_backward(in.poses, in.patches, in.intrinsics, src_frames, dst_frames,
                            patch_ids, grad_coords.reshape({edges, 2, patch_size, patch_size}),
                            grad_src_pose, grad_dst_pose, grad_patch);
  // index_add_ accumulates, so the sums must start from zero; a frame that no edge refers to keeps
  // a zero gradient. If an edge has the same source and destination frame, both of its shares land
  // in one row.
  at::Tensor grad_poses = at::zeros(in.poses.sizes(), options);
  grad_poses.index_add_(0, src_frames, grad_src_pose).index_add_(0, dst_frames, grad_dst_pose);
  at::Tensor grad_patches = at::zeros(in.patches.sizes(), options);
  grad_patches.index_add_(0, patch_ids, grad_patch);
  // Autograd needs each gradient in the shape of its input, so the folded leading dimensions are
  // restored.
  return {grad_poses.view(poses.sizes()), grad_patches.view(patches.sizes())};
}

}  // namespace tessvar
