// CPU layer: runs the per-item bodies over all items on PyTorch's intra-op threads.
//
// The assembly replaces the GPU's atomic additions by ownership: every buffer entry is written by
// exactly one task, which adds its edges' contributions in ascending edge order. The depth entries
// and pose-depth column of slot s belong to the task holding slot s, the pose rows of frame f to
// the task holding frame f. Results are therefore bit-identical from run to run, whatever the
// thread count.
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>

#include <memory>
#include <vector>

#include "../backend.h"
#include "../edge_math.h"

namespace tessvar {
namespace cpu {
namespace {

// Items per task: keeps small problems on the calling thread.
constexpr int64_t kEdgeGrain = 256;
constexpr int64_t kSlotGrain = 64;

template <typename T, size_t N>
Acc<T, N> acc(const at::Tensor& tensor) {
  return tensor.packed_accessor32<T, N, RestrictPtrTraits>();
}

// Items grouped by a key in [0, keys): items of key g are order[begin[g] .. begin[g + 1]),
// in the order they were added.
struct Buckets {
  std::vector<int64_t> begin;
  std::vector<int32_t> order;
};

template <typename KeysOf>
Buckets bucket(int64_t items, int64_t keys, KeysOf keys_of) {
  Buckets b;
  b.begin.assign(keys + 1, 0);
  for (int64_t e = 0; e < items; e++) keys_of(e, [&](int64_t g) { b.begin[g + 1]++; });
  for (int64_t g = 0; g < keys; g++) b.begin[g + 1] += b.begin[g];
  b.order.resize(b.begin[keys]);
  std::vector<int64_t> next(b.begin.begin(), b.begin.end() - 1);
  for (int64_t e = 0; e < items; e++)
    keys_of(e, [&](int64_t g) { b.order[next[g]++] = static_cast<int32_t>(e); });
  return b;
}

}  // namespace

void launch_reproject(const at::Tensor& poses, const at::Tensor& patches,
                      const at::Tensor& intrinsics, const at::Tensor& src_frames,
                      const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                      const at::Tensor& coords) {
  const auto poses_a = acc<float, 2>(poses);
  const auto patches_a = acc<float, 4>(patches);
  const auto intrinsics_a = acc<float, 2>(intrinsics);
  const auto src_a = acc<int64_t, 1>(src_frames);
  const auto dst_a = acc<int64_t, 1>(dst_frames);
  const auto ids_a = acc<int64_t, 1>(patch_ids);
  auto coords_a = acc<float, 4>(coords);
  const int64_t edges = src_a.size(0);
  if (edges == 0) return;
  const Camera cam = camera_of(intrinsics_a);
  at::parallel_for(0, edges, kEdgeGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++)
      reproject_edge(static_cast<int>(e), poses_a, patches_a, cam, src_a, dst_a, ids_a, coords_a);
  });
}

void launch_assembly(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& targets,
                     const at::Tensor& weights, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                     const at::Tensor& patch_slot, const at::Tensor& pose_hessian,
                     const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                     const at::Tensor& pose_rhs, const at::Tensor& depth_rhs, int frame_begin) {
  const auto poses_a = acc<float, 2>(poses);
  const auto patches_a = acc<float, 4>(patches);
  const auto intrinsics_a = acc<float, 2>(intrinsics);
  const auto targets_a = acc<float, 2>(targets);
  const auto weights_a = acc<float, 2>(weights);
  const auto src_a = acc<int64_t, 1>(src_frames);
  const auto dst_a = acc<int64_t, 1>(dst_frames);
  const auto ids_a = acc<int64_t, 1>(patch_ids);
  const auto slot_a = acc<int64_t, 1>(patch_slot);
  auto H = acc<float, 2>(pose_hessian);
  auto G = acc<float, 2>(pose_depth_hessian);
  auto D = acc<float, 1>(depth_hessian);
  auto v = acc<float, 1>(pose_rhs);
  auto u = acc<float, 1>(depth_rhs);
  const int64_t edges = src_a.size(0);
  if (edges == 0) return;
  const int64_t frames = H.size(0) / 6;
  const int64_t slots = D.size(0);
  const Camera cam = camera_of(intrinsics_a);

  // Linearise every edge once.
  std::unique_ptr<EdgeTerms[]> terms(new EdgeTerms[edges]);
  std::unique_ptr<bool[]> contributes(new bool[edges]);
  at::parallel_for(0, edges, kEdgeGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++)
      contributes[e] = linearize_edge(static_cast<int>(e), poses_a, patches_a, cam, targets_a,
                                      weights_a, src_a, dst_a, ids_a, terms[e]);
  });
  const auto offset = [&](const Acc<int64_t, 1>& frame, int64_t e) {
    return static_cast<int>(frame[e]) - frame_begin;
  };

  // Depth entries and pose-depth columns, by slot.
  const Buckets by_slot = bucket(edges, slots, [&](int64_t e, auto add) {
    if (contributes[e]) add(static_cast<int>(slot_a[e]));
  });
  at::parallel_for(0, slots, kSlotGrain, [&](int64_t first, int64_t last) {
    for (int64_t s = first; s < last; s++) {
      for (int64_t p = by_slot.begin[s]; p < by_slot.begin[s + 1]; p++) {
        const int64_t e = by_slot.order[p];
        const EdgeTerms& t = terms[e];
        const int I = offset(src_a, e), J = offset(dst_a, e);
        for (int a = 0; a < 2; a++) {
          const float w = t.w[a], Jz = t.Jz[a];
          for (int n = 0; n < 6; n++) {
            if (I >= 0) G[6 * I + n][s] += w * t.Ji[a][n] * Jz;
            if (J >= 0) G[6 * J + n][s] += w * t.Jj[a][n] * Jz;
          }
          D[s] += w * Jz * Jz;
          u[s] += w * t.r[a] * Jz;
        }
      }
    }
  });

  // Pose blocks and pose right-hand side, by free frame; an edge within one frame is listed once.
  const Buckets by_frame = bucket(edges, frames, [&](int64_t e, auto add) {
    if (!contributes[e]) return;
    const int I = offset(src_a, e), J = offset(dst_a, e);
    if (I >= 0) add(I);
    if (J >= 0 && J != I) add(J);
  });
  at::parallel_for(0, frames, 1, [&](int64_t first, int64_t last) {
    for (int64_t f = first; f < last; f++) {
      for (int64_t p = by_frame.begin[f]; p < by_frame.begin[f + 1]; p++) {
        const int64_t e = by_frame.order[p];
        const EdgeTerms& t = terms[e];
        const int I = offset(src_a, e), J = offset(dst_a, e);
        // Rows of frame f: the source side when f = I, the destination side when f = J.
        for (int side = 0; side < 2; side++) {
          const int own = side == 0 ? I : J;
          const int other = side == 0 ? J : I;
          if (own != f) continue;
          for (int a = 0; a < 2; a++) {
            const float w = t.w[a];
            const float* Jown = side == 0 ? t.Ji[a] : t.Jj[a];
            const float* Jother = side == 0 ? t.Jj[a] : t.Ji[a];
            for (int n = 0; n < 6; n++) {
              for (int c = 0; c < 6; c++) {
                H[6 * own + n][6 * own + c] += w * Jown[n] * Jown[c];
                if (other >= 0) H[6 * own + n][6 * other + c] += w * Jown[n] * Jother[c];
              }
              v[6 * own + n] += w * t.r[a] * Jown[n];
            }
          }
        }
      }
    }
  });
}

void launch_pose_retr(int frame_begin, int frame_end, const at::Tensor& poses,
                      const at::Tensor& pose_update) {
  auto poses_a = acc<float, 2>(poses);
  const auto update_a = acc<float, 2>(pose_update);
  at::parallel_for(0, static_cast<int64_t>(frame_end) - frame_begin, 16,
                   [&](int64_t first, int64_t last) {
                     for (int64_t k = first; k < last; k++)
                       retract_pose(static_cast<int>(k), frame_begin, poses_a, update_a);
                   });
}

void launch_patch_retr(const at::Tensor& active_patches, const at::Tensor& patches,
                       const at::Tensor& depth_update) {
  const auto active_a = acc<int64_t, 1>(active_patches);
  auto patches_a = acc<float, 4>(patches);
  const auto update_a = acc<float, 1>(depth_update);
  at::parallel_for(0, active_a.size(0), kEdgeGrain, [&](int64_t first, int64_t last) {
    for (int64_t n = first; n < last; n++)
      retract_patch(static_cast<int>(n), active_a, patches_a, update_a);
  });
}

}  // namespace cpu
}  // namespace tessvar
