// The launches the host functions make. Each backend runs the bodies of edge_math.h over
// all items: `cpu` on the CPU layer's thread pool, `cuda` as CUDA kernels. `launch_*` in the
// tessvar namespace picks the backend from the tensors' device.
#pragma once

#include <ATen/core/Tensor.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

namespace tessvar {

// What one forward call solves, as the solver's views: poses (F, 7), patches (K, 3, P, P),
// intrinsics (C, 4), targets and weights (E, 2), the edges (dst_frames and patch_ids their first E
// entries), the distinct patches and each edge's slot among them, and the window.
struct Problem {
  at::Tensor poses, patches, intrinsics, targets, weights, damping;
  at::Tensor src_frames, dst_frames, patch_ids;
  at::Tensor active_patches, patch_slot;
  int frame_begin, frame_end;
};

// The first iteration of a call that failed (0: none), and how: the factorisation's error, or
// else the numbers of increments that are not finite.
struct IterationFailure {
  int iteration = 0;
  std::string factorisation;
  int64_t bad_poses = 0, bad_depths = 0;
};

// One forward call's Gauss-Newton iterations on the backend of its tensors.
class Iterations {
 public:
  virtual ~Iterations() = default;
  // Iteration `iteration` (from 1): assembly, elimination, factorisation and solve, then the
  // retractions, unless it or an earlier iteration failed; nothing of a failed one is applied.
  virtual void run(int iteration) = 0;
  // The first failed iteration so far. The CPU layer knows it at once; the CUDA backend keeps it
  // on the device and reads it here, with one blocking transfer.
  virtual IterationFailure failure() = 0;
};

// Everything the iterations allocate, decided by the sizes alone, is allocated here; a failed
// allocation raises std::bad_alloc before anything is written.
std::unique_ptr<Iterations> make_iterations(const Problem& problem);
// What make_iterations allocates for N free frames, M patches and E edges, as the MemoryError
// states it.
std::string solve_memory(const at::Tensor& poses, int64_t N, int64_t M, int64_t E);

// The lowest and highest value of each non-empty tensor of `indices` ({0, 0} for an empty one)
// and, when `patch_ids` is defined, the number of distinct values among its entries in
// [0, patches): on a GPU formed on the device and read with one blocking transfer; on the CPU the
// count is left to distinct_patches (-1).
struct IndexSummary {
  std::vector<std::pair<int64_t, int64_t>> extremes;
  int64_t distinct = -1;
  at::Tensor observed;  // on a GPU: 1 for each patch an edge names
};
IndexSummary summarise_indices(const std::vector<at::Tensor>& indices, const at::Tensor& patch_ids,
                               int64_t patches);
// Once the ids are checked: the ascending distinct patch ids of the edges and each edge's slot.
std::pair<at::Tensor, at::Tensor> distinct_patches(const IndexSummary& summary,
                                                   const at::Tensor& patch_ids, int64_t patches);

// A size in bytes as the MemoryError states it, e.g. "3.2 GiB".
std::string gibibytes(double bytes);

#define TESSVAR_BACKEND_CALLS                                                                    \
  std::unique_ptr<Iterations> make_iterations(const Problem& problem);                          \
  std::string solve_memory(int64_t N, int64_t M, int64_t E);                                     \
  IndexSummary summarise_indices(const std::vector<at::Tensor>& indices,                        \
                                 const at::Tensor& patch_ids, int64_t patches);                  \
  std::pair<at::Tensor, at::Tensor> distinct_patches(const IndexSummary& summary,               \
                                                     const at::Tensor& patch_ids, int64_t patches);

namespace cpu {
TESSVAR_BACKEND_CALLS
}
namespace cuda {
TESSVAR_BACKEND_CALLS
}
}  // namespace tessvar
