// The five dense normal-equation buffers of one bundle-adjustment call, and the increments solved
// from them: what the backends fill and return to the host functions.
//
// Row 6·(f − frame_begin) + n of the pose blocks belongs to frame f and tangent component n;
// entry or column s of the inverse-depth blocks to slot s, the patch active_patches[s]. They hold
// JᵀWJ and JᵀWr with r = target − prediction, so solved increments are added to the parameters.
#pragma once

#include <ATen/core/Tensor.h>

#include "math/se3.h"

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

// The pose damping after the elimination: diagonal entry h of the reduced system becomes
// h + (1e-4·h + 1), in the precision of the system.
TV_HOST_DEVICE inline float damped_diagonal(float h) { return h + (1e-4f * h + 1.0f); }
TV_HOST_DEVICE inline double damped_diagonal(double h) { return h + (1e-4 * h + 1.0); }

}  // namespace tessvar
