// CPU assembly of the normal equations into the block system.
//
// The GPU's atomic additions are replaced by ownership: every entry is written by exactly one task,
// which adds its edges' contributions in a fixed order: edges grouped by frame pair (see
// BlockStructure). The depth entries are summed in one pass in that order; frame f owns its
// diagonal block, the blocks (f, o) with every later frame o, its pose-depth blocks and its
// right-hand side. Results are therefore bit-identical from run to run, whatever the thread count.

#include <algorithm>

#include "../backend.h"
#include "accessors.h"
#include "block_system.h"
#include "instruction_set.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Work per task, about 0.1 ms on one core, so that a task always outweighs the cost of handing it
// to a thread: edges per linearisation task, work units (edges plus stored blocks) per frame task.
constexpr int64_t kEdgeGrain = 1024;
constexpr int64_t kFrameGrain = 1024;

// A block's six padded rows held in lanes while a run of edges adds to it.
struct BlockLanes {
  Lanes row[6];
};

inline BlockLanes load_block(const Block& block) {
  BlockLanes x;
  for (int n = 0; n < 6; n++) x.row[n] = load_lanes(block.row[n]);
  return x;
}

inline void store_block(Block& block, const BlockLanes& x) {
  for (int n = 0; n < 6; n++) store_lanes(block.row[n], x.row[n]);
}

// Adds one side of a linearised edge to the six rows of its frame: the own block, the cross block
// (null when this side does not write it), the pose-depth entries at `depth` and the right-hand
// side. side 0 is the source frame, side 1 the destination frame. Per entry the x component is
// added before the y component: row[c] = (row[c] + wJ0·x0[c]) + wJ1·x1[c]. own and cross coincide
// for an edge within one frame.
inline void add_rows(const EdgeTerms& t, int side, BlockLanes& own, BlockLanes* cross, float* depth,
                     float* __restrict__ rhs) {
  float Jo[2][kLanes] = {}, Jx[2][kLanes] = {};
  const float w[2] = {t.w[0], t.w[1]};
  const float wr[2] = {t.w[0] * t.r[0], t.w[1] * t.r[1]};
  const float Jz[2] = {t.Jz[0], t.Jz[1]};
  for (int a = 0; a < 2; a++) {
    for (int c = 0; c < 6; c++) {
      Jo[a][c] = side == 0 ? t.Ji[a][c] : t.Jj[a][c];
      Jx[a][c] = side == 0 ? t.Jj[a][c] : t.Ji[a][c];
    }
  }
  const Lanes o0 = load_lanes(Jo[0]), o1 = load_lanes(Jo[1]);
  const Lanes x0 = load_lanes(Jx[0]), x1 = load_lanes(Jx[1]);
  for (int n = 0; n < 6; n++) {
    const float wJ0 = w[0] * Jo[0][n], wJ1 = w[1] * Jo[1][n];
    own.row[n] = (own.row[n] + splat(wJ0) * o0) + splat(wJ1) * o1;
    if (cross) cross->row[n] = (cross->row[n] + splat(wJ0) * x0) + splat(wJ1) * x1;
    rhs[n] = (rhs[n] + wr[0] * Jo[0][n]) + wr[1] * Jo[1][n];
    depth[n] = (depth[n] + wJ0 * Jz[0]) + wJ1 * Jz[1];
  }
}

}  // namespace

BlockSystem::BlockSystem(const BlockStructure& structure)
    : pose(structure.stored_blocks()),
      pose_depth(structure.block_frame.size()),
      scaled_pose_depth(structure.block_frame.size()),
      pose_rhs(structure.frames),
      depth_hessian(structure.slots),
      depth_rhs(structure.slots),
      depth_inverse(structure.slots),
      terms(new EdgeTerms[structure.edges]),
      contributes(new bool[structure.edges]) {}

void linearize(const BlockStructure& st, BlockSystem& system, const at::Tensor& poses,
               const at::Tensor& patches, const at::Tensor& intrinsics, const at::Tensor& targets,
               const at::Tensor& weights, const at::Tensor& src_frames,
               const at::Tensor& dst_frames, const at::Tensor& patch_ids) {
  const auto poses_a = acc<float, 2>(poses);
  const auto patches_a = acc<float, 4>(patches);
  const auto intrinsics_a = acc<float, 2>(intrinsics);
  const auto targets_a = acc<float, 2>(targets);
  const auto weights_a = acc<float, 2>(weights);
  const auto src_a = acc<int64_t, 1>(src_frames);
  const auto dst_a = acc<int64_t, 1>(dst_frames);
  const auto ids_a = acc<int64_t, 1>(patch_ids);
  const int64_t edges = st.edges;
  EdgeTerms* terms = system.terms.get();
  bool* contributes = system.contributes.get();

  if (edges > 0) {
    const Camera cam = camera_of(intrinsics_a);
    parallel_for(0, edges, kEdgeGrain, [&](int64_t first, int64_t last) {
      run_widest([&] {
        for (int64_t p = first; p < last; p++)
          contributes[p] = linearize_edge(st.edge_of[p], poses_a, patches_a, cam, targets_a,
                                          weights_a, src_a, dst_a, ids_a, terms[p]);
      });
    });
  }
}

void accumulate(const BlockStructure& st, BlockSystem& system) {
  const int64_t edges = st.edges;
  const EdgeTerms* terms = system.terms.get();
  const bool* contributes = system.contributes.get();

  // Depth entries, in pair order: a few flops per edge, cheaper than any partitioning.
  std::fill(system.depth_hessian.begin(), system.depth_hessian.end(), 0.0f);
  std::fill(system.depth_rhs.begin(), system.depth_rhs.end(), 0.0f);
  float* D = system.depth_hessian.data();
  float* u = system.depth_rhs.data();
  for (int64_t e = 0; e < edges; e++) {
    if (!contributes[e]) continue;
    const EdgeTerms& t = terms[e];
    const int s = st.slot[e];
    D[s] = (D[s] + t.w[0] * t.Jz[0] * t.Jz[0]) + t.w[1] * t.Jz[1] * t.Jz[1];
    u[s] = (u[s] + t.w[0] * t.r[0] * t.Jz[0]) + t.w[1] * t.r[1] * t.Jz[1];
  }

  // Rows of free frames, one task per group of frames of about equal work.
  const std::vector<int64_t> work = cumulative(st.frames, [&](int64_t f) {
    return st.edges_of_frame.count(f) + (st.row_begin[f + 1] - st.row_begin[f]);
  });
  parallel_balanced(work, kFrameGrain, [&](int64_t first, int64_t last) {
    run_widest([&] {
      for (int64_t f = first; f < last; f++) {
        std::fill(system.pose.begin() + st.row_begin[f], system.pose.begin() + st.row_begin[f + 1],
                  Block{});
        for (int64_t p = st.blocks_of_frame.begin[f]; p < st.blocks_of_frame.begin[f + 1]; p++)
          system.pose_depth[st.blocks_of_frame.items[p]] = Column{};
        Column& rhs = system.pose_rhs[f];
        rhs = Column{};
        // The own block stays in lanes for the whole frame; a cross block for its run of edges
        // (edges of one frame pair are consecutive), so each block sees the same additions in
        // the same order as if it were summed in memory.
        BlockLanes own{}, cross_sum{};
        int cross_frame = -1;
        for (int64_t x = st.edges_of_frame.begin[f]; x < st.edges_of_frame.begin[f + 1]; x++) {
          const int64_t e = st.edges_of_frame.items[x];
          if (!contributes[e]) continue;
          const int I = st.src_offset[e], J = st.dst_offset[e];
          // Rows of frame f: the source side when f = I, the destination side when f = J.
          for (int side = 0; side < 2; side++) {
            if ((side == 0 ? I : J) != f) continue;
            const int other = side == 0 ? J : I;
            BlockLanes* cross = other == f ? &own : nullptr;
            if (other > f) {
              if (other != cross_frame) {
                if (cross_frame >= 0)
                  store_block(system.pose[st.position(f, cross_frame)], cross_sum);
                cross_sum = load_block(system.pose[st.position(f, other)]);
                cross_frame = other;
              }
              cross = &cross_sum;
            }
            float* depth = system.pose_depth[side == 0 ? st.src_block[e] : st.dst_block[e]].v;
            add_rows(terms[e], side, own, cross, depth, rhs.v);
          }
        }
        if (cross_frame >= 0) store_block(system.pose[st.position(f, cross_frame)], cross_sum);
        store_block(system.pose[st.position(f, f)], own);
      }
    });
  });
}

void launch_assembly(const at::Tensor& poses, const at::Tensor& patches,
                     const at::Tensor& intrinsics, const at::Tensor& targets,
                     const at::Tensor& weights, const at::Tensor& src_frames,
                     const at::Tensor& dst_frames, const at::Tensor& patch_ids,
                     const at::Tensor& patch_slot, const at::Tensor& pose_hessian,
                     const at::Tensor& pose_depth_hessian, const at::Tensor& depth_hessian,
                     const at::Tensor& pose_rhs, const at::Tensor& depth_rhs, int frame_begin) {
  const int N = static_cast<int>(pose_hessian.size(0) / 6);
  const int M = static_cast<int>(depth_hessian.size(0));
  const BlockStructure st = block_structure(src_frames, dst_frames, patch_slot, frame_begin, N, M);
  BlockSystem system(st);
  linearize(st, system, poses, patches, intrinsics, targets, weights, src_frames, dst_frames,
            patch_ids);
  accumulate(st, system);

  // Into the dense buffers: both triangles of B, the columns of G.
  auto H = acc<float, 2>(pose_hessian);
  auto G = acc<float, 2>(pose_depth_hessian);
  auto D = acc<float, 1>(depth_hessian);
  auto v = acc<float, 1>(pose_rhs);
  auto u = acc<float, 1>(depth_rhs);
  for (int f = 0; f < N; f++) {
    for (int64_t t = st.row_begin[f]; t < st.row_begin[f + 1]; t++) {
      const int o = st.row_columns[t];
      const Block& block = system.pose[t];
      for (int n = 0; n < 6; n++) {
        for (int c = 0; c < 6; c++) {
          H[6 * f + n][6 * o + c] += block.row[n][c];
          if (o != f) H[6 * o + c][6 * f + n] += block.row[n][c];
        }
      }
    }
    for (int n = 0; n < 6; n++) v[6 * f + n] += system.pose_rhs[f].v[n];
  }
  for (int s = 0; s < M; s++) {
    for (int64_t b = st.patch_block_begin[s]; b < st.patch_block_begin[s + 1]; b++)
      for (int n = 0; n < 6; n++) G[6 * st.block_frame[b] + n][s] += system.pose_depth[b].v[n];
    D[s] += system.depth_hessian[s];
    u[s] += system.depth_rhs[s];
  }
}

}  // namespace cpu
}  // namespace tessvar
