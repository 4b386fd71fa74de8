// Test-only module: the normal-equation buffers of one assembly and the two retractions, which
// the public module keeps internal. Built from the module's own sources by tests/probe/__init__.py.
#include <torch/extension.h>

#include "backend.h"
#include "normal_equations.h"

namespace {

std::vector<at::Tensor> normal_equations(at::Tensor poses, at::Tensor patches,
                                         at::Tensor intrinsics, at::Tensor targets,
                                         at::Tensor weights, at::Tensor src_frames,
                                         at::Tensor dst_frames, at::Tensor patch_ids,
                                         int frame_begin, int frame_end) {
  const int64_t patch_size = patches.size(3);
  const auto [active_patches, patch_slot] = at::_unique(patch_ids, true, true);
  const int M = static_cast<int>(active_patches.size(0));
  tessvar::NormalEquations system = tessvar::allocate_normal_equations(
      frame_end - frame_begin, M, poses.options());
  tessvar::assemble(system, poses.view({-1, 7}),
                    patches.view({-1, 3, patch_size, patch_size}), intrinsics.view({-1, 4}),
                    targets.view({-1, 2}), weights.view({-1, 2}), src_frames, dst_frames,
                    patch_ids, patch_slot, frame_begin);
  return {system.pose_hessian, system.pose_depth_hessian, system.depth_hessian,
          system.pose_rhs,     system.depth_rhs,          active_patches};
}

void retract_poses(int frame_begin, int frame_end, at::Tensor poses, at::Tensor pose_update) {
  tessvar::launch_pose_retr(frame_begin, frame_end, poses.view({-1, 7}), pose_update);
}

void retract_patches(at::Tensor active_patches, at::Tensor patches, at::Tensor depth_update) {
  tessvar::launch_patch_retr(active_patches, patches, depth_update);
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("normal_equations", &normal_equations,
        "(pose_hessian, pose_depth_hessian, depth_hessian, pose_rhs, depth_rhs, active_patches)"
        " after one assembly; inputs as forward's, unchecked");
  m.def("retract_poses", &retract_poses, "poses[frame_begin + k] <- Exp(pose_update[k]) poses[..]");
  m.def("retract_patches", &retract_patches, "inverse depths of active_patches += depth_update");
}
