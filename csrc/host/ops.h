// Host functions behind the module's three Python functions.
#pragma once

#include <ATen/core/Tensor.h>

#include <tuple>
#include <vector>

namespace tessvar {

// Gauss-Newton bundle adjustment; updates poses and patches in place, returns an empty list.
std::vector<at::Tensor> tessvar(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                                at::Tensor targets, at::Tensor weights, at::Tensor damping,
                                at::Tensor src_frames, at::Tensor dst_frames,
                                at::Tensor patch_ids, int frame_begin, int frame_end,
                                int iterations);

// Pixel positions (1, E, 2, P, P) of every patch sample carried along its edge.
at::Tensor cuda_reproject(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                          at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids);

// Gradients of a scalar with respect to poses and patches (their shapes as passed), given its
// gradient grad_coords with respect to cuda_reproject's result. Sums per-edge shares, so on the GPU
// the last bits may vary from run to run.
std::tuple<at::Tensor, at::Tensor> reproject_backward(
    const at::Tensor& grad_coords, const at::Tensor& poses, const at::Tensor& patches,
    const at::Tensor& intrinsics, const at::Tensor& src_frames, const at::Tensor& dst_frames,
    const at::Tensor& patch_ids);

// [prev_edges, next_edges]: each edge's neighbours in its group's chain ordered by order_keys.
std::vector<at::Tensor> neighbors(at::Tensor group_keys, at::Tensor order_keys);

}  // namespace tessvar
