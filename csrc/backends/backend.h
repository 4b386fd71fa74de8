// The launches the host functions make. Each backend runs the bodies of edge_math.h over
// all items: `cpu` on the CPU layer's thread pool, `cuda` as CUDA kernels. `launch_*` in the
// tessvar namespace picks the backend from the tensors' device.
#pragma once

#include <ATen/core/Tensor.h>

#define TESSVAR_BACKEND_LAUNCHES                                                                 \
  void launch_reproject(const at::Tensor& poses, const at::Tensor& patches,                      \
                        const at::Tensor& intrinsics, const at::Tensor& src_frames,              \
                        const at::Tensor& dst_frames, const at::Tensor& patch_ids,               \
                        const at::Tensor& coords);                                               \
  void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,                 \
                        const at::Tensor& pose_update);                                          \
  void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,            \
                         const at::Tensor& depth_update);

// The dense normal equations' assembly, which the CUDA kernels' dense solve uses; the CPU layer
// solves block-sparse and has none.
#define TESSVAR_DENSE_ASSEMBLY                                                                   \
  void launch_assembly(const at::Tensor& poses, const at::Tensor& patches,                       \
                       const at::Tensor& intrinsics, const at::Tensor& targets,                  \
                       const at::Tensor& weights, const at::Tensor& src_frames,                  \
                       const at::Tensor& dst_frames, const at::Tensor& patch_ids,                \
                       const at::Tensor& patch_slot, const at::Tensor& pose_hessian,             \
                       const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,    \
                       const at::Tensor& pose_rhs, const at::Tensor& depth_rhs, int frame_begin);

namespace tessvar {
TESSVAR_BACKEND_LAUNCHES
TESSVAR_DENSE_ASSEMBLY

// Raises a RuntimeError for a CUDA tensor when the module was built without CUDA.
void require_backend(const at::Tensor& tensor);

// Whether the tensor's work goes to the CPU layer (a CPU tensor, outside the emulated build).
bool uses_cpu_layer(const at::Tensor& tensor);

namespace cpu {
TESSVAR_BACKEND_LAUNCHES
}
namespace cuda {
TESSVAR_BACKEND_LAUNCHES
TESSVAR_DENSE_ASSEMBLY
}
}  // namespace tessvar

// The launch behind reproject's backward: per-edge gradient shares of the source pose, the
// destination pose and the patch, (E, 7), (E, 7) and (E, 3, P, P).
#define TESSVAR_GRADIENT_LAUNCHES                                                                \
  void launch_reproject_backward(                                                                \
      const at::Tensor& poses, const at::Tensor& patches, const at::Tensor& intrinsics,          \
      const at::Tensor& src_frames, const at::Tensor& dst_frames, const at::Tensor& patch_ids,   \
      const at::Tensor& grad_coords, const at::Tensor& grad_src_pose,                            \
      const at::Tensor& grad_dst_pose, const at::Tensor& grad_patch);

namespace tessvar {
TESSVAR_GRADIENT_LAUNCHES
namespace cpu {
TESSVAR_GRADIENT_LAUNCHES
}
namespace cuda {
TESSVAR_GRADIENT_LAUNCHES
}
}  // namespace tessvar
