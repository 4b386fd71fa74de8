// Elimination of the inverse depths and the solves; the factorisation is in block_factor.cpp.
#include <ATen/ops/empty.h>

#include <algorithm>
#include <utility>

#include "block_system.h"
#include "instruction_set.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Nanoseconds per unit (AVX2 build, AMD EPYC cores), measured with bench/stages.py: on one core,
// a product of the elimination listed (one pass and a copy) and a pose-depth block of the
// depths' back-substitution; on each of 5 threads sharing the stage, a product summed.
constexpr double kListNanoseconds = 3, kEliminateNanoseconds = 2.5, kDepthNanoseconds = 4;
constexpr int64_t kListGrain = grain_of(kListNanoseconds);
constexpr int64_t kEliminateGrain = grain_of(kEliminateNanoseconds);
constexpr int64_t kDepthGrain = grain_of(kDepthNanoseconds);

// Bucket entries per product at most where a row lists its products in buckets (bounding the
// buckets' memory by the list's).
constexpr int64_t kBucketSlack = 8;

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

// Stored block t of S = B − Σ_k (g_k·q_k)·g_kᵀ, from G and G·Q in frame order: its products summed
// from zero in ascending slot, in float chunks of kChunkProducts held in registers and added in
// double precision, and subtracted from B in double precision. Each entry of g_k·q_k is broadcast
// straight from memory: a load, not a shuffle.
inline void reduce_block(const ProductList& products, BlockSystem& system, int64_t t) {
  DoubleBlock sum{};
  const int64_t end = products.begin[t + 1];
  for (int64_t chunk = products.begin[t]; chunk < end; chunk += kChunkProducts) {
    Lanes acc[6] = {};
    for (int64_t k = chunk; k < std::min(chunk + kChunkProducts, end); k++) {
      const float* x = system.scaled_pose_depth[products.pairs[k].x].v;
      const Lanes y = load_lanes(system.pose_depth_by_frame[products.pairs[k].y].v);
      for (int r = 0; r < 6; r++) acc[r] += broadcast(x[r]) * y;
    }
    add_chunk(sum, acc);
  }
  Block& block = system.pose[t];
  for (int r = 0; r < 6; r++)
    for (int c = 0; c < kLanes; c++)
      block.row[r][c] = static_cast<float>(block.row[r][c] - sum.row[r][c]);
}

// Row i's reduced right-hand side, summed like a block, and the regularisation of its diagonal
// block (reduced already).
inline void reduce_row_rest(const BlockStructure& st, BlockSystem& system, int64_t i) {
  const int64_t blocks_begin = st.blocks_of_frame.begin[i];
  const int64_t blocks_end = st.blocks_of_frame.begin[i + 1];
  DoubleBlock sum{};
  Lanes acc[6] = {};
  for (int64_t chunk = blocks_begin; chunk < blocks_end; chunk += kChunkProducts) {
    for (int64_t p = chunk; p < std::min(chunk + kChunkProducts, blocks_end); p++) {
      const int32_t b = st.blocks_of_frame.items[p];
      acc[0] += load_lanes(system.scaled_pose_depth[p].v) * splat(system.depth_rhs[st.block_slot[b]]);
    }
    add_chunk(sum, acc);
  }
  for (int n = 0; n < 6; n++)
    system.pose_rhs[i].v[n] = static_cast<float>(system.pose_rhs[i].v[n] - sum.row[0][n]);
  Block& diagonal = system.pose[st.row_begin[i]];
  for (int n = 0; n < 6; n++) diagonal.row[n][n] = damped_diagonal(diagonal.row[n][n]);
}

// Stored blocks first .. last − 1, each block row's right-hand side and regularisation with its
// diagonal block (the row's first).
inline void reduce_blocks(const BlockStructure& st, BlockSystem& system, int64_t first,
                          int64_t last) {
  int64_t i = std::upper_bound(st.row_begin.begin(), st.row_begin.end(), first) -
              st.row_begin.begin() - 1;
  for (int64_t t = first; t < last; t++) {
    while (st.row_begin[i + 1] <= t) i++;
    reduce_block(system.products, system, t);
    if (t == st.row_begin[i]) reduce_row_rest(st, system, i);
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

ProductList product_list(const BlockStructure& st) {
  ProductList list;
  const int64_t N = st.frames;
  list.begin.resize(st.stored_blocks() + 1);
  // Row i's pairs start where the rows before it end.
  const std::vector<int64_t> first_pair =
      cumulative(N, [&](int64_t i) { return st.row_products[i]; });
  list.pairs.resize(first_pair[N]);
  list.begin[st.stored_blocks()] = first_pair[N];
  // Row i's products, patch by patch in ascending slot: block x meets the blocks x .. end of its
  // patch, each in the row's stored block of its frame. column[j] is that block's index within
  // the row while the row is listed.
  const auto each_product = [&](int64_t i, const std::vector<int32_t>& column, const auto& use) {
    for (int64_t p = st.blocks_of_frame.begin[i]; p < st.blocks_of_frame.begin[i + 1]; p++) {
      const int32_t x = st.blocks_of_frame.items[p];
      const int64_t end = st.patch_block_begin[st.block_slot[x] + 1];
      for (int64_t y = x; y < end; y++) use(column[st.block_frame[y]], p, y);
    }
  };
  const std::vector<int64_t> work =
      cumulative(N, [&](int64_t i) { return st.row_products[i] + 1; });
  const std::vector<int64_t> bounds =
      balanced_bounds(work, std::max<int64_t>(1, std::min<int64_t>(N, work[N] / kListGrain)));
  // Each row alone. A patch meets each of the row's stored blocks at most once, so a row of n
  // pose-depth blocks may list each stored block's pairs in a bucket of n, then pack the
  // buckets: one pass over the products. A row with far fewer products than buckets
  // (a wide fill) counts its products per stored block first, then writes each block's pairs
  // from its offset.
  for_each_range(bounds, [&](int64_t first, int64_t last) {
    std::vector<int32_t> column(N, -1);
    std::vector<int64_t> next;
    std::vector<ProductList::Pair> buckets;
    for (int64_t i = first; i < last; i++) {
      const int64_t row_first = st.row_begin[i], width = st.row_begin[i + 1] - row_first;
      for (int64_t t = row_first; t < row_first + width; t++)
        column[st.row_columns[t]] = static_cast<int32_t>(t - row_first);
      next.assign(width, 0);
      const int64_t bucket = st.blocks_of_frame.count(i);
      if (width * bucket <= kBucketSlack * st.row_products[i]) {
        buckets.resize(std::max<int64_t>(buckets.size(), width * bucket));
        each_product(i, column, [&](int32_t t, int64_t x, int64_t y) {
          buckets[t * bucket + next[t]++] = {static_cast<int32_t>(x), st.block_place[y]};
        });
        int64_t position = first_pair[i];
        for (int64_t t = 0; t < width; t++) {
          list.begin[row_first + t] = position;
          std::copy_n(buckets.begin() + t * bucket, next[t], list.pairs.begin() + position);
          position += next[t];
        }
        continue;
      }
      each_product(i, column, [&](int32_t t, int64_t, int64_t) { next[t]++; });
      int64_t position = first_pair[i];
      for (int64_t t = 0; t < width; t++) {
        list.begin[row_first + t] = position;
        position += std::exchange(next[t], position);
      }
      each_product(i, column, [&](int32_t t, int64_t x, int64_t y) {
        list.pairs[next[t]++] = {static_cast<int32_t>(x), st.block_place[y]};
      });
    }
  });
  return list;
}

void eliminate(const BlockStructure& st, BlockSystem& system) {
  // In stored blocks, so that rows of many products are shared out too.
  std::vector<int64_t> work(st.stored_blocks() + 1, 0);
  for (int64_t i = 0; i < st.frames; i++)
    for (int64_t t = st.row_begin[i]; t < st.row_begin[i + 1]; t++)
      work[t + 1] = work[t] + system.products.begin[t + 1] - system.products.begin[t] + 1 +
                    (t == st.row_begin[i] ? st.blocks_of_frame.count(i) : 0);
  parallel_balanced(work, kEliminateGrain, [&](int64_t first, int64_t last) {
    run_widest([&] { reduce_blocks(st, system, first, last); });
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

  // Δz_k = q_k·(u_k − g_kᵀ·Δx), the dot product over the patch's blocks in ascending frame (each
  // read at its place in frame order).
  float* dz = depth_update.data_ptr<float>();
  const std::vector<int64_t> work = cumulative(st.slots, [&](int64_t s) {
    return st.patch_block_begin[s + 1] - st.patch_block_begin[s] + 1;
  });
  parallel_balanced(work, kDepthGrain, [&](int64_t first, int64_t last) {
    run_widest([&] {
      for (int64_t s = first; s < last; s++) {
        float dot = 0.0f;
        for (int64_t b = st.patch_block_begin[s]; b < st.patch_block_begin[s + 1]; b++) {
          const float* xf = x[st.block_frame[b]].v;
          const float* g = system.pose_depth_by_frame[st.block_place[b]].v;
          for (int n = 0; n < 6; n++) dot += g[n] * xf[n];
        }
        dz[s] = system.depth_inverse[s] * (system.depth_rhs[s] - dot);
      }
    });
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
  accumulate(structure_, system_, damping);
  eliminate(structure_, system_);
  factorize(structure_, system_);
  solve(structure_, system_, increments_.pose_update, increments_.depth_update);
  return increments_;
}

}  // namespace cpu
}  // namespace tessvar
