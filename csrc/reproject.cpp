#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>

#include "backend.h"
#include "checks.h"
#include "ops.h"

namespace tessvar {

at::Tensor cuda_reproject(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                          at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids) {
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
  const int64_t edges = src_frames.size(0);
  const std::string edge_count = "src_frames has " + std::to_string(edges);
  check::rows({"dst_frames", dst_frames}, edges, edge_count, true);
  check::rows({"patch_ids", patch_ids}, edges, edge_count, true);

  const int64_t patch_size = patches.size(3);
  poses = poses.view({-1, 7});
  patches = patches.view({-1, 3, patch_size, patch_size});
  intrinsics = intrinsics.view({-1, 4});
  check::rows({"intrinsics", intrinsics}, 1, "a camera row is needed", false);
  const int64_t frames = poses.size(0);
  const std::string frame_count = "poses has " + std::to_string(frames) + " frames";
  check::index_range({"src_frames", src_frames}, frames, frame_count);
  check::index_range({"dst_frames", dst_frames}, frames, frame_count);
  check::index_range({"patch_ids", patch_ids}, patches.size(0),
                     "patches has " + std::to_string(patches.size(0)) + " patches");

  at::Tensor coords = at::empty({edges, 2, patch_size, patch_size}, poses.options());
  launch_reproject(poses, patches, intrinsics, src_frames, dst_frames, patch_ids, coords);
  return coords.view({1, edges, 2, patch_size, patch_size});
}

}  // namespace tessvar
