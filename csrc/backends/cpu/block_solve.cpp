// Elimination of the inverse depths and the solves; the factorisation is in block_factor.cpp.
#include <ATen/ops/empty.h>

#include <algorithm>

#include "block_system.h"
#include "instruction_set.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// 6 × 6 products per task of the elimination: about 0.1 ms on one core, so that a task always
// outweighs the cost of handing it to a thread.
constexpr int64_t kProductGrain = 32768;

// acc[r] += x[r]·y for the six rows.
inline void add_outer(Lanes acc[6], const float* x, const float* y) {
  const Lanes row = load_lanes(y);
  for (int r = 0; r < 6; r++) acc[r] += splat(x[r]) * row;
}

// Products summed in float lanes before the partial sum is added in double precision: each float
// sum has at most this many terms.
constexpr int64_t kChunkProducts = 16;

// A block's six rows (or a 6-vector in row 0) summed in double precision.
struct DoubleBlock {
  double row[6][kLanes];
};

inline void add_chunk(DoubleBlock& sum, Lanes chunk[6]) {
  for (int r = 0; r < 6; r++) {
    for (int c = 0; c < kLanes; c++) sum.row[r][c] += chunk[r][c];
    chunk[r] = Lanes{};
  }
}

// One stored block's share of G·Q·Gᵀ while a block row is summed: the products in float lanes,
// each chunk of kChunkProducts added in double precision. Aligned for the lanes of the widest
// build, which the baseline build's alignment of the lane type does not promise.
struct alignas(32) ProductSum {
  DoubleBlock sum;
  Lanes acc[6];
  int64_t products;
};

// Block rows first .. last − 1 of S = B − Σ_k (g_k·q_k)·g_kᵀ, each block's products summed from
// zero in ascending slot, in float chunks added in double precision, and subtracted from B in
// double precision; then the reduced right-hand side likewise and the regularisation of each row.
// A row takes its patches in ascending slot, each patch adding one product to each block of the
// row it touches, so every block sees its products in ascending slot.
inline void reduce_rows(const BlockStructure& st, BlockSystem& system, int64_t first,
                        int64_t last) {
  std::vector<ProductSum> row;
  for (int64_t i = first; i < last; i++) {
    const int64_t row_first = st.row_begin[i], width = st.row_begin[i + 1] - row_first;
    row.assign(width, ProductSum{});
    for (int64_t p = st.blocks_of_frame.begin[i]; p < st.blocks_of_frame.begin[i + 1]; p++) {
      const int32_t x = st.blocks_of_frame.items[p];
      const int64_t end = st.patch_block_begin[st.block_slot[x] + 1];
      // The patch's frames ascend, as the row's columns do.
      for (int64_t y = x, t = row_first; y < end; y++) {
        t = st.position_from(t, row_first + width, st.block_frame[y]);
        ProductSum& share = row[t - row_first];
        add_outer(share.acc, system.scaled_pose_depth[x].v, system.pose_depth[y].v);
        if (++share.products % kChunkProducts == 0) add_chunk(share.sum, share.acc);
      }
    }
    for (int64_t t = 0; t < width; t++) {
      ProductSum& share = row[t];
      if (share.products % kChunkProducts != 0) add_chunk(share.sum, share.acc);
      Block& block = system.pose[row_first + t];
      for (int r = 0; r < 6; r++)
        for (int c = 0; c < kLanes; c++)
          block.row[r][c] = static_cast<float>(block.row[r][c] - share.sum.row[r][c]);
    }
    DoubleBlock sum{};
    Lanes acc[6] = {};
    const int64_t blocks_end = st.blocks_of_frame.begin[i + 1];
    for (int64_t chunk = st.blocks_of_frame.begin[i]; chunk < blocks_end; chunk += kChunkProducts) {
      for (int64_t p = chunk; p < std::min(chunk + kChunkProducts, blocks_end); p++) {
        const int32_t b = st.blocks_of_frame.items[p];
        acc[0] += load_lanes(system.scaled_pose_depth[b].v) * splat(system.depth_rhs[st.block_slot[b]]);
      }
      add_chunk(sum, acc);
    }
    for (int n = 0; n < 6; n++)
      system.pose_rhs[i].v[n] = static_cast<float>(system.pose_rhs[i].v[n] - sum.row[0][n]);
    // Every diagonal entry h becomes h + (1e-4·h + 1).
    Block& diagonal = system.pose[st.row_begin[i]];
    for (int n = 0; n < 6; n++) {
      const float h = diagonal.row[n][n];
      diagonal.row[n][n] = h + (1e-4f * h + 1.0f);
    }
  }
}

// Uᵀ·y = b block row by block row, then U·Δx = y from the last block row up, in pose_rhs.
inline void substitute(const BlockStructure& st, BlockSystem& system) {
  const int N = st.frames;
  std::vector<Column>& x = system.pose_rhs;
  for (int k = 0; k < N; k++) {
    const int64_t diagonal = st.row_begin[k];
    const Block& U = system.pose[diagonal];
    float* y = x[k].v;
    for (int r = 0; r < 6; r++) {
      float sum = 0.0f;
      for (int m = 0; m < r; m++) sum += U.row[m][r] * y[m];
      y[r] = (y[r] - sum) / U.row[r][r];
    }
    for (int64_t t = diagonal + 1; t < st.row_begin[k + 1]; t++) {
      Lanes sum{};
      for (int r = 0; r < 6; r++) sum += splat(y[r]) * load_lanes(system.pose[t].row[r]);
      float* b = x[st.row_columns[t]].v;
      store_lanes(b, load_lanes(b) - sum);
    }
  }
  for (int k = N - 1; k >= 0; k--) {
    const int64_t diagonal = st.row_begin[k];
    float sum[6] = {};
    for (int64_t t = diagonal + 1; t < st.row_begin[k + 1]; t++) {
      const float* xj = x[st.row_columns[t]].v;
      for (int r = 0; r < 6; r++)
        for (int c = 0; c < 6; c++) sum[r] += system.pose[t].row[r][c] * xj[c];
    }
    const Block& U = system.pose[diagonal];
    float* xk = x[k].v;
    for (int r = 5; r >= 0; r--) {
      float inner = 0.0f;
      for (int c = r + 1; c < 6; c++) inner += U.row[r][c] * xk[c];
      xk[r] = ((xk[r] - sum[r]) - inner) / U.row[r][r];
    }
  }
}

}  // namespace

void eliminate(const BlockStructure& st, BlockSystem& system, const at::Tensor& damping) {
  const auto lambda = damping.accessor<float, 1>();
  const bool shared = lambda.size(0) == 1;
  for (int s = 0; s < st.slots; s++) {
    system.depth_inverse[s] = 1.0f / (system.depth_hessian[s] + lambda[shared ? 0 : s]);
    const float q = system.depth_inverse[s];
    for (int64_t b = st.patch_block_begin[s]; b < st.patch_block_begin[s + 1]; b++)
      store_lanes(system.scaled_pose_depth[b].v, load_lanes(system.pose_depth[b].v) * splat(q));
  }

  const std::vector<int64_t> work = cumulative(st.frames, [&](int64_t i) {
    return st.row_products[i] + 1;
  });
  parallel_balanced(work, kProductGrain, [&](int64_t first, int64_t last) {
    run_widest([&] { reduce_rows(st, system, first, last); });
  });
}

void solve(const BlockStructure& st, BlockSystem& system, const at::Tensor& pose_update,
           const at::Tensor& depth_update) {
  const int N = st.frames;
  const std::vector<Column>& x = system.pose_rhs;
  run_widest([&] { substitute(st, system); });
  float* dx = pose_update.data_ptr<float>();
  for (int k = 0; k < N; k++)
    for (int n = 0; n < 6; n++) dx[6 * k + n] = x[k].v[n];

  // Δz_k = q_k·(u_k − g_kᵀ·Δx), the dot product over the patch's blocks in ascending frame.
  float* dz = depth_update.data_ptr<float>();
  // A few operations per patch: cheaper on the calling thread than any hand-over.
  run_widest([&] {
    for (int64_t s = 0; s < st.slots; s++) {
      float dot = 0.0f;
      for (int64_t b = st.patch_block_begin[s]; b < st.patch_block_begin[s + 1]; b++) {
        const float* xf = x[st.block_frame[b]].v;
        for (int n = 0; n < 6; n++) dot += system.pose_depth[b].v[n] * xf[n];
      }
      dz[s] = system.depth_inverse[s] * (system.depth_rhs[s] - dot);
    }
  });
}

IterationSolver::IterationSolver(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                                 const at::Tensor& patch_slot, int frame_begin, int N, int M,
                                 const at::TensorOptions& options)
    : structure_(block_structure(src_frames, dst_frames, patch_slot, frame_begin, N, M)),
      system_(structure_),
      increments_{at::empty({N, 6}, options), at::empty({M}, options)} {}

Increments IterationSolver::step(const at::Tensor& poses, const at::Tensor& patches,
                                 const at::Tensor& intrinsics, const at::Tensor& targets,
                                 const at::Tensor& weights, const at::Tensor& damping,
                                 const at::Tensor& src_frames, const at::Tensor& dst_frames,
                                 const at::Tensor& patch_ids) {
  linearize(structure_, system_, poses, patches, intrinsics, targets, weights, src_frames,
            dst_frames, patch_ids);
  accumulate(structure_, system_);
  eliminate(structure_, system_, damping);
  factorize(structure_, system_);
  solve(structure_, system_, increments_.pose_update, increments_.depth_update);
  return increments_;
}

}  // namespace cpu
}  // namespace tessvar
