// The CPU layer's normal equations and their solve, block-sparse.
//
// With B = pose_hessian, G = pose_depth_hessian, D = depth_hessian, λ = damping, v = pose_rhs,
// u = depth_rhs and Q = diag(1 / (D + λ)), one iteration solves
//   (S + diag(1e-4·S_ii + 1)) · Δx = v − G·Q·u,   S = B − Σ_k (g_k·q_k)·g_kᵀ,
//   Δz = Q · (u − Gᵀ·Δx),
// where g_k is column k of G: nonzero only in the pose-depth blocks of patch k. The sums over
// patches run from zero in ascending slot and are subtracted from B once, as the dense product
// B − (G·Q)·Gᵀ does. Every entry is computed by one task in a fixed order, so the result does
// not depend on the thread count. The factorisation is our own block Cholesky S = UᵀU over the
// upper block triangle, which skips the blocks that stay zero.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

#include "backends/normal_equations.h"
#include "block_structure.h"
#include "blocks.h"
#include "large_buffer.h"
#include "math/edge_math.h"

namespace tessvar {
namespace cpu {

// Sums of one run (the edges of one frame pair) in double precision: the own blocks of the source
// (side 0) and destination (side 1) frame as upper triangles (entry (n, c ≥ n) at upper(n, c)),
// the cross block with the rows of the lower frame (of the source frame when both are one frame)
// and the right-hand sides.
struct RunSums {
  double own[2][21];
  double cross[6][6];
  double rhs[2][6];
};

constexpr int upper(int n, int c) { return n * 6 - n * (n - 1) / 2 + (c - n); }

// Each edge's share of the entries summed by patch slot: its pose-depth 6-vectors for the source
// and destination side, and its depth-hessian and depth-rhs terms; one cache line per position,
// written whole by linearize (the padding as zeros).
struct EdgeShares {
  static constexpr int kSource = 0, kDestination = 6, kDepthHessian = 12, kDepthRhs = 13,
                       kCount = 14, kStride = 16;
  LargeBuffer<float> values;
  float* at(int64_t p) { return values.data() + kStride * p; }
  const float* at(int64_t p) const { return values.data() + kStride * p; }
};

// The products of G·Q·Gᵀ listed per stored block, in ascending slot, over the pose-depth blocks in
// frame order (the order of blocks_of_frame, block b at block_place[b]): stored block t receives
// scaled_pose_depth[x]·pose_depth_by_frame[y]ᵀ for each (x, y) of pairs[begin[t] .. begin[t + 1]),
// x the place of the patch's block at the row frame, y that at the column frame. In frame order
// a block row reads its own blocks and those of each column frame in runs.
struct ProductList {
  struct Pair {
    int32_t x, y;
  };
  std::vector<int64_t> begin;
  LargeBuffer<Pair> pairs;  // every pair written once, in parallel
};

struct BlockSystem {
  std::vector<Block> pose;                // B; after eliminate the regularised S; then U
  // G, one 6-vector per pose-depth block, in frame order (block b at the structure's
  // block_place[b]); from accumulate.
  LargeBuffer<Column> pose_depth_by_frame;
  LargeBuffer<Column> scaled_pose_depth;    // G·Q in frame order, from accumulate
  std::vector<Column> pose_rhs;           // v per free frame; then v − G·Q·u; then Δx
  std::vector<float> depth_hessian;       // D
  std::vector<float> depth_rhs;           // u
  std::vector<float> depth_inverse;       // Q: 1 / (D + λ)
  std::vector<RunSums> run_sums;          // per run of one frame pair
  EdgeShares shares;
  ProductList products;                   // per stored block, from the structure

  explicit BlockSystem(const BlockStructure& structure);
};

// The products of G·Q·Gᵀ of the structure, listed per stored block.
ProductList product_list(const BlockStructure& structure);

// Linearises every edge around the current poses and patches (the solver's views) and sums each
// run's pose blocks and right-hand sides; the shares summed by patch slot are kept per edge.
void linearize(const BlockStructure& structure, BlockSystem& system, const at::Tensor& poses,
               const at::Tensor& patches, const at::Tensor& intrinsics, const at::Tensor& targets,
               const at::Tensor& weights, const at::Tensor& src_frames,
               const at::Tensor& dst_frames, const at::Tensor& patch_ids);

// Fills B, G, D, v, u from the run sums and the edge shares, and Q with G and G·Q in frame order
// for the elimination. damping: float32, length 1 or M.
void accumulate(const BlockStructure& structure, BlockSystem& system, const at::Tensor& damping);

// The reduced system with its regularisation, and the reduced right-hand side, in place.
void eliminate(const BlockStructure& structure, BlockSystem& system);

// Factorises the regularised reduced system in place; raises the tensor library's LinAlgError
// when it is not positive definite.
void factorize(const BlockStructure& structure, BlockSystem& system);

// Δx into pose_update (N, 6) and Δz into depth_update (M), both contiguous float32.
void solve(const BlockStructure& structure, BlockSystem& system, const at::Tensor& pose_update,
           const at::Tensor& depth_update);

// One call's CPU solve: the structure worked out once, the buffers and the increments reused by
// every iteration.
class IterationSolver {
 public:
  IterationSolver(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                  const at::Tensor& patch_slot, int frame_begin, int N, int M,
                  const at::TensorOptions& options);

  // Assembles around the current poses and patches, eliminates, factorises and solves.
  Increments step(const at::Tensor& poses, const at::Tensor& patches, const at::Tensor& intrinsics,
                  const at::Tensor& targets, const at::Tensor& weights, const at::Tensor& damping,
                  const at::Tensor& src_frames, const at::Tensor& dst_frames,
                  const at::Tensor& patch_ids);

 private:
  BlockStructure structure_;
  BlockSystem system_;
  Increments increments_;
};

}  // namespace cpu
}  // namespace tessvar
