// The five dense normal-equation buffers of one bundle-adjustment call.
//
// Row 6·(f − frame_begin) + n of the pose blocks belongs to frame f and tangent component n;
// entry or column s of the inverse-depth blocks to slot s, the patch active_patches[s]. They hold
// JᵀWJ and JᵀWr with r = target − prediction, so solved increments are added to the parameters.
#pragma once

#include <ATen/core/Tensor.h>

namespace tessvar {

struct NormalEquations {
  at::Tensor pose_hessian;        // (6N, 6N), both triangles
  at::Tensor pose_depth_hessian;  // (6N, M)
  at::Tensor depth_hessian;       // (M), the diagonal of the inverse-depth block
  at::Tensor pose_rhs;            // (6N)
  at::Tensor depth_rhs;           // (M)
};

// The increments of one iteration: pose_update (N, 6), applied as Exp(ξ)·T, and depth_update (M),
// added to the inverse depths.
struct Increments {
  at::Tensor pose_update;
  at::Tensor depth_update;
};

// Uninitialised buffers for N free frames and M active patches.
NormalEquations allocate_normal_equations(int N, int M, const at::TensorOptions& options);

// Zeroes the buffers and adds every edge's contribution. The inputs are the solver's views:
// poses (F, 7), patches (K, 3, P, P), intrinsics (C, 4), targets and weights (E, 2).
void assemble(NormalEquations& system, const at::Tensor& poses, const at::Tensor& patches,
              const at::Tensor& intrinsics, const at::Tensor& targets, const at::Tensor& weights,
              const at::Tensor& src_frames, const at::Tensor& dst_frames,
              const at::Tensor& patch_ids, const at::Tensor& patch_slot, int frame_begin);

}  // namespace tessvar
