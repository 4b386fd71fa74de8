// tessvar's C++ API: the three operations as typed functions on ATen tensors.
//
// Each calls tessvar's operator of the same name through PyTorch's dispatcher, as
// torch.ops.tessvar.<name> does from Python: the same kernels (CPU and CUDA tensors), the same
// checks, and their errors as the tensor library's exceptions (c10::TypeError, c10::ValueError,
// c10::IndexError, c10::LinAlgError, c10::Error). Link the target tessvar::tessvar of the CMake
// package (find_package(tessvar)); the library registers the operators when it is loaded and
// needs no Python.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <tuple>

namespace tessvar {

// Gauss-Newton bundle adjustment of the poses of frames frame_begin .. frame_end - 1 and of the
// inverse depths of the patches the edges observe: `iterations` iterations, written into `poses`
// (F, 7) and `patches` (K, 3, P, P) in place. The integers must lie in the signed 32-bit range.
void forward(const at::Tensor& poses, const at::Tensor& patches, const at::Tensor& intrinsics,
             const at::Tensor& targets, const at::Tensor& weights, const at::Tensor& damping,
             const at::Tensor& src_frames, const at::Tensor& dst_frames,
             const at::Tensor& patch_ids, int64_t frame_begin, int64_t frame_end,
             int64_t iterations);

// coords (1, E, 2, P, P): every sample of patch patch_ids[e], expressed in frame src_frames[e],
// carried into frame dst_frames[e] (pixel x, y).
at::Tensor reproject(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids);

// (prev_edges, next_edges), int64 (E): each edge's neighbours in the chain of the edges with its
// group key, ordered by order_keys (ties by edge index); -1 at the ends of a chain.
std::tuple<at::Tensor, at::Tensor> neighbors(const at::Tensor& group_keys,
                                             const at::Tensor& order_keys);

}  // namespace tessvar
