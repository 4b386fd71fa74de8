// CPU layer: runs the per-item bodies over all items on PyTorch's intra-op threads.
//
// The assembly replaces the GPU's atomic additions by ownership: every buffer entry is written by
// exactly one task, which adds its edges' contributions in ascending edge order: the depth
// entries are summed in one pass in edge order, the pose rows in one task per free frame.
// Results are therefore bit-identical from run to run, whatever the thread count.
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "../backend.h"
#include "../edge_math.h"

namespace tessvar {
namespace cpu {
namespace {

// Items per task: keeps small problems on the calling thread.
constexpr int64_t kEdgeGrain = 256;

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

// Block rows in the local stripe are padded from 6 to kLane floats so that they vectorise.
constexpr int kLane = 8;

// row[c] += a0·x0[c], then += a1·x1[c], over one padded block row.
inline void add_block_row(float* __restrict__ row, float a0, const float* __restrict__ x0,
                          float a1, const float* __restrict__ x1) {
  for (int c = 0; c < kLane; c++) row[c] = (row[c] + a0 * x0[c]) + a1 * x1[c];
}

// Adds one side of a linearised edge to the six rows of its frame: the own block at `own`, the
// cross block at `cross` (null when this side does not write it), both in the padded stripe
// with row stride `cols`; the pose-depth entries at `depth` with row stride `depth_stride`; and
// the right-hand side. side 0 is the source frame, side 1 the destination frame. Per entry the x
// component is added before the y component. own and cross coincide for an edge within one frame.
inline void add_rows(const EdgeTerms& t, int side, float* own, float* cross, int64_t cols,
                     float* depth, int64_t depth_stride, float* __restrict__ rhs) {
  float Jo[2][kLane] = {}, Jx[2][kLane] = {};
  const float w[2] = {t.w[0], t.w[1]};
  const float wr[2] = {t.w[0] * t.r[0], t.w[1] * t.r[1]};
  const float Jz[2] = {t.Jz[0], t.Jz[1]};
  for (int a = 0; a < 2; a++) {
    for (int c = 0; c < 6; c++) {
      Jo[a][c] = side == 0 ? t.Ji[a][c] : t.Jj[a][c];
      Jx[a][c] = side == 0 ? t.Jj[a][c] : t.Ji[a][c];
    }
  }
  for (int n = 0; n < 6; n++) {
    const float wJ0 = w[0] * Jo[0][n], wJ1 = w[1] * Jo[1][n];
    add_block_row(own + n * cols, wJ0, Jo[0], wJ1, Jo[1]);
    if (cross) add_block_row(cross + n * cols, wJ0, Jx[0], wJ1, Jx[1]);
    rhs[n] = (rhs[n] + wr[0] * Jo[0][n]) + wr[1] * Jo[1][n];
    float& g = depth[n * depth_stride];
    g = (g + wJ0 * Jz[0]) + wJ1 * Jz[1];
  }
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

  // Depth entries, in edge order: a few flops per edge, cheaper than any partitioning.
  for (int64_t e = 0; e < edges; e++) {
    if (!contributes[e]) continue;
    const EdgeTerms& t = terms[e];
    const int64_t s = slot_a[e];
    D[s] = (D[s] + t.w[0] * t.Jz[0] * t.Jz[0]) + t.w[1] * t.Jz[1] * t.Jz[1];
    u[s] = (u[s] + t.w[0] * t.r[0] * t.Jz[0]) + t.w[1] * t.r[1] * t.Jz[1];
  }

  // Rows of free frames: frame f owns rows 6f .. 6f + 5 of pose_depth_hessian and pose_rhs, its
  // diagonal block of pose_hessian, and both cross blocks with every later frame (the block
  // (f, o) and its transpose (o, f), o > f), so each cross block is summed once and pose_hessian
  // is symmetric off the diagonal blocks. The blocks are summed in a local stripe of six padded
  // rows and added once. An edge within one frame is listed once.
  const Buckets by_frame = bucket(edges, frames, [&](int64_t e, auto add) {
    if (!contributes[e]) return;
    const int I = offset(src_a, e), J = offset(dst_a, e);
    if (I >= 0) add(I);
    if (J >= 0 && J != I) add(J);
  });
  const int64_t cols = kLane * frames;
  at::parallel_for(0, frames, 1, [&](int64_t first, int64_t last) {
    std::vector<float> stripe(6 * cols);
    for (int64_t f = first; f < last; f++) {
      std::fill(stripe.begin(), stripe.end(), 0.0f);
      float rhs[6] = {};
      for (int64_t p = by_frame.begin[f]; p < by_frame.begin[f + 1]; p++) {
        const int64_t e = by_frame.order[p];
        const int I = offset(src_a, e), J = offset(dst_a, e);
        // Rows of frame f: the source side when f = I, the destination side when f = J.
        for (int side = 0; side < 2; side++) {
          if ((side == 0 ? I : J) != f) continue;
          const int other = side == 0 ? J : I;
          add_rows(terms[e], side, &stripe[kLane * f],
                   other >= f ? &stripe[kLane * other] : nullptr, cols, &G[6 * f][slot_a[e]],
                   G.stride(0), rhs);
        }
      }
      for (int n = 0; n < 6; n++) {
        for (int c = 0; c < 6; c++) H[6 * f + n][6 * f + c] += stripe[n * cols + kLane * f + c];
        for (int64_t o = f + 1; o < frames; o++) {
          for (int c = 0; c < 6; c++) {
            const float sum = stripe[n * cols + kLane * o + c];
            H[6 * f + n][6 * o + c] += sum;
            H[6 * o + c][6 * f + n] += sum;
          }
        }
        v[6 * f + n] += rhs[n];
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

void launch_reproject_backward(const at::Tensor& poses, const at::Tensor& patches,
                               const at::Tensor& intrinsics, const at::Tensor& src_frames,
                               const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                               const at::Tensor& grad_coords, const at::Tensor& grad_src_pose,
                               const at::Tensor& grad_dst_pose, const at::Tensor& grad_patch) {
  const auto poses_a = acc<float, 2>(poses);
  const auto patches_a = acc<float, 4>(patches);
  const auto intrinsics_a = acc<float, 2>(intrinsics);
  const auto src_a = acc<int64_t, 1>(src_frames);
  const auto dst_a = acc<int64_t, 1>(dst_frames);
  const auto ids_a = acc<int64_t, 1>(patch_ids);
  const auto grad_a = acc<float, 4>(grad_coords);
  auto src_pose_a = acc<float, 2>(grad_src_pose);
  auto dst_pose_a = acc<float, 2>(grad_dst_pose);
  auto patch_a = acc<float, 4>(grad_patch);
  const int64_t edges = src_a.size(0);
  if (edges == 0) return;
  const Camera cam = camera_of(intrinsics_a);
  at::parallel_for(0, edges, kEdgeGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++)
      reproject_edge_backward(static_cast<int>(e), poses_a, patches_a, cam, src_a, dst_a, ids_a,
                              grad_a, src_pose_a, dst_pose_a, patch_a);
  });
}

}  // namespace cpu
}  // namespace tessvar
