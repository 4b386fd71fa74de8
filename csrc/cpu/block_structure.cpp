#include "block_structure.h"

#include <algorithm>

namespace tessvar {
namespace cpu {
namespace {

// Groups items by key in two passes; for_each(offer) calls offer(key, item) for every pair, in the
// same order both times, and each group keeps that order.
template <typename ForEach>
Groups group(int64_t keys, ForEach for_each) {
  Groups g;
  g.begin.assign(keys + 1, 0);
  for_each([&](int64_t key, int64_t) { g.begin[key + 1]++; });
  for (int64_t k = 0; k < keys; k++) g.begin[k + 1] += g.begin[k];
  g.items.resize(g.begin[keys]);
  std::vector<int64_t> next(g.begin.begin(), g.begin.end() - 1);
  for_each([&](int64_t key, int64_t item) { g.items[next[key]++] = static_cast<int32_t>(item); });
  return g;
}

}  // namespace

void add_frame_runs(BlockStructure& b) {
  const int64_t E = b.edges;
  b.run_begin.assign(1, 0);
  for (int64_t p = 1; p < E; p++)
    if (b.src_offset[p] != b.src_offset[p - 1] || b.dst_offset[p] != b.dst_offset[p - 1])
      b.run_begin.push_back(p);
  if (E > 0) b.run_begin.push_back(E);
  b.runs_of_frame = group(b.frames, [&](auto offer) {
    for (int64_t r = 0; r < b.runs(); r++) {
      const int I = b.src_offset[b.run_begin[r]], J = b.dst_offset[b.run_begin[r]];
      if (I >= 0) offer(I, r);
      if (J >= 0 && J != I) offer(J, r);
    }
  });
}

BlockStructure block_structure(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                               const at::Tensor& patch_slot, int frame_begin, int frames,
                               int slots) {
  const auto src = src_frames.accessor<int64_t, 1>();
  const auto dst = dst_frames.accessor<int64_t, 1>();
  const auto slot_of = patch_slot.accessor<int64_t, 1>();
  BlockStructure b;
  b.frames = frames;
  b.slots = slots;
  b.edges = src.size(0);
  const int64_t E = b.edges;
  const int64_t N = frames;
  // Indices are read as their low 32 bits, as the kernels read them.
  std::vector<int32_t> I(E), J(E);
  for (int64_t e = 0; e < E; e++) {
    I[e] = static_cast<int>(src[e]) - frame_begin;
    J[e] = static_cast<int>(dst[e]) - frame_begin;
  }
  // Stable counting sorts by destination, then by source: pairs ascending, the edges of a pair
  // in ascending index.
  b.edge_of.resize(E);
  for (int64_t e = 0; e < E; e++) b.edge_of[e] = static_cast<int32_t>(e);
  const auto sort_by = [&](const std::vector<int32_t>& key) {
    if (E == 0) return;
    const auto [lo, hi] = std::minmax_element(key.begin(), key.end());
    const int32_t first = *lo;
    std::vector<int64_t> start(static_cast<int64_t>(*hi) - first + 2, 0);
    for (int64_t e = 0; e < E; e++) start[key[e] - first + 1]++;
    for (size_t k = 1; k < start.size(); k++) start[k] += start[k - 1];
    std::vector<int32_t> sorted(E);
    for (const int32_t e : b.edge_of) sorted[start[key[e] - first]++] = e;
    b.edge_of.swap(sorted);
  };
  sort_by(J);
  sort_by(I);
  b.src_offset.resize(E);
  b.dst_offset.resize(E);
  b.slot.resize(E);
  for (int64_t p = 0; p < E; p++) {
    const int32_t e = b.edge_of[p];
    b.src_offset[p] = I[e];
    b.dst_offset[p] = J[e];
    b.slot[p] = static_cast<int>(slot_of[e]);
  }

  add_frame_runs(b);

  // Frame f owns the rows of every edge that has f as a side; an edge within one frame once.
  b.edges_of_frame = group(N, [&](auto offer) {
    for (int64_t e = 0; e < E; e++) {
      const int I = b.src_offset[e], J = b.dst_offset[e];
      if (I >= 0) offer(I, e);
      if (J >= 0 && J != I) offer(J, e);
    }
  });

  // Pose-depth blocks: the distinct free frames of each patch's edges.
  b.edges_of_slot = group(slots, [&](auto offer) {
    for (int64_t e = 0; e < E; e++) offer(b.slot[e], e);
  });
  b.patch_block_begin.assign(slots + 1, 0);
  for (int s = 0; s < slots; s++) {
    const auto first = static_cast<std::ptrdiff_t>(b.block_frame.size());
    for (int64_t p = b.edges_of_slot.begin[s]; p < b.edges_of_slot.begin[s + 1]; p++) {
      const int64_t e = b.edges_of_slot.items[p];
      if (b.src_offset[e] >= 0) b.block_frame.push_back(b.src_offset[e]);
      if (b.dst_offset[e] >= 0) b.block_frame.push_back(b.dst_offset[e]);
    }
    std::sort(b.block_frame.begin() + first, b.block_frame.end());
    b.block_frame.erase(std::unique(b.block_frame.begin() + first, b.block_frame.end()),
                        b.block_frame.end());
    b.patch_block_begin[s + 1] = static_cast<int64_t>(b.block_frame.size());
    b.block_slot.resize(b.block_frame.size(), s);
  }
  const auto block_of = [&](int s, int f) -> int32_t {
    if (f < 0) return -1;
    const auto first = b.block_frame.begin() + b.patch_block_begin[s];
    const auto last = b.block_frame.begin() + b.patch_block_begin[s + 1];
    return static_cast<int32_t>(std::lower_bound(first, last, f) - b.block_frame.begin());
  };
  b.src_block.resize(E);
  b.dst_block.resize(E);
  for (int64_t e = 0; e < E; e++) {
    b.src_block[e] = block_of(b.slot[e], b.src_offset[e]);
    b.dst_block[e] = block_of(b.slot[e], b.dst_offset[e]);
  }
  const int64_t blocks = static_cast<int64_t>(b.block_frame.size());
  b.blocks_of_frame = group(N, [&](auto offer) {
    for (int64_t x = 0; x < blocks; x++) offer(b.block_frame[x], x);
  });

  // Structure of the upper block triangle: every frame's diagonal, frame pairs joined by an
  // edge (B) or by a patch (G·Q·Gᵀ), then the fill of the factorisation, column by column.
  std::vector<char> nonzero(N * N, 0);
  const auto mark = [&](int64_t i, int64_t j) { nonzero[std::min(i, j) * N + std::max(i, j)] = 1; };
  for (int64_t i = 0; i < N; i++) mark(i, i);
  for (int64_t e = 0; e < E; e++)
    if (b.src_offset[e] >= 0 && b.dst_offset[e] >= 0) mark(b.src_offset[e], b.dst_offset[e]);
  for (int s = 0; s < slots; s++)
    for (int64_t x = b.patch_block_begin[s]; x < b.patch_block_begin[s + 1]; x++)
      for (int64_t y = x; y < b.patch_block_begin[s + 1]; y++)
        mark(b.block_frame[x], b.block_frame[y]);
  std::vector<int32_t> below;
  for (int64_t k = 0; k < N; k++) {
    below.clear();
    for (int64_t j = k + 1; j < N; j++)
      if (nonzero[k * N + j]) below.push_back(static_cast<int32_t>(j));
    for (size_t x = 0; x < below.size(); x++)
      for (size_t y = x; y < below.size(); y++) nonzero[below[x] * N + below[y]] = 1;
  }
  b.row_begin.assign(N + 1, 0);
  b.position_of.assign(N * N, -1);
  for (int64_t i = 0; i < N; i++) {
    for (int64_t j = i; j < N; j++) {
      if (!nonzero[i * N + j]) continue;
      b.position_of[i * N + j] = static_cast<int32_t>(b.row_columns.size());
      b.row_columns.push_back(static_cast<int32_t>(j));
    }
    b.row_begin[i + 1] = static_cast<int64_t>(b.row_columns.size());
  }

  // The products of G·Q·Gᵀ, grouped by the stored block they fall in, patch by patch: two passes
  // over the same loops, the first counting.
  const auto for_each_product = [&](auto visit) {
    for (int s = 0; s < slots; s++)
      for (int64_t x = b.patch_block_begin[s]; x < b.patch_block_begin[s + 1]; x++)
        for (int64_t y = x; y < b.patch_block_begin[s + 1]; y++)
          visit(b.position(b.block_frame[x], b.block_frame[y]), x, y);
  };
  b.pair_begin.assign(b.stored_blocks() + 1, 0);
  for_each_product([&](int32_t t, int64_t, int64_t) { b.pair_begin[t + 1]++; });
  for (int64_t t = 0; t < b.stored_blocks(); t++) b.pair_begin[t + 1] += b.pair_begin[t];
  b.pair_row_block.resize(b.pair_begin.back());
  b.pair_column_block.resize(b.pair_begin.back());
  std::vector<int64_t> next(b.pair_begin.begin(), b.pair_begin.end() - 1);
  for_each_product([&](int32_t t, int64_t x, int64_t y) {
    b.pair_row_block[next[t]] = static_cast<int32_t>(x);
    b.pair_column_block[next[t]++] = static_cast<int32_t>(y);
  });
  return b;
}

}  // namespace cpu
}  // namespace tessvar
