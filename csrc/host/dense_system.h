// The dense normal equations of one assembly, as either backend sums them (the iterations keep
// their own buffers: the CUDA backend's dense ones, the CPU layer's blocks); the tests reach the
// assembled buffers through them.
#pragma once

#include <ATen/core/Tensor.h>

#include "backends/normal_equations.h"

namespace tessvar {

// Uninitialised buffers for N free frames and M active patches.
NormalEquations allocate_normal_equations(int N, int M, const at::TensorOptions& options);

// Zeroes the buffers and adds every edge's contribution. The inputs are the solver's views:
// poses (F, 7), patches (K, 3, P, P), intrinsics (C, 4), targets and weights (E, 2).
void assemble(NormalEquations& system, const at::Tensor& poses, const at::Tensor& patches,
              const at::Tensor& intrinsics, const at::Tensor& targets, const at::Tensor& weights,
              const at::Tensor& src_frames, const at::Tensor& dst_frames,
              const at::Tensor& patch_ids, const at::Tensor& patch_slot, int frame_begin);

}  // namespace tessvar
