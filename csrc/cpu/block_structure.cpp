#include "block_structure.h"

#include <algorithm>

#include "counting_sort.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Items per chunk of a plain pass over the edges or blocks (a few nanoseconds per item).
constexpr int64_t kItemGrain = kSortGrain;

// Groups items [0, n) by key: offers(item, offer) calls offer(key) for each group of the item, in
// a fixed order; each group keeps ascending item order.
template <typename Offers>
Groups group(int64_t keys, int64_t n, const Offers& offers) {
  Groups g;
  g.begin = counting_sort(
      keys, even_bounds(n, sort_chunks(n, keys)),
      [&](int64_t first, int64_t last, const auto& place) {
        for (int64_t item = first; item < last; item++)
          offers(item, [&](int64_t key) {
            place(key, [&](int64_t at) { g.items[at] = static_cast<int32_t>(item); });
          });
      },
      [&](const std::vector<int64_t>& begin) { g.items.resize(begin[keys]); });
  return g;
}

// Sets the cell to 1 unless it is: every thread that marks writes the same value, and a cell
// already set is only read, so marking threads do not fight over the cache lines.
inline void mark_cell(char& cell) {
  if (!__atomic_load_n(&cell, __ATOMIC_RELAXED)) __atomic_store_n(&cell, 1, __ATOMIC_RELAXED);
}

}  // namespace

void add_frame_runs(BlockStructure& b) {
  const int64_t E = b.edges;
  b.run_begin.assign(1, 0);
  for (int64_t p = 1; p < E; p++)
    if (b.src_offset[p] != b.src_offset[p - 1] || b.dst_offset[p] != b.dst_offset[p - 1])
      b.run_begin.push_back(p);
  if (E > 0) b.run_begin.push_back(E);
  b.runs_of_frame = group(b.frames, b.runs(), [&](int64_t r, const auto& offer) {
    const int I = b.src_offset[b.run_begin[r]], J = b.dst_offset[b.run_begin[r]];
    if (I >= 0) offer(I);
    if (J >= 0 && J != I) offer(J);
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
  parallel_for(0, E, kItemGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++) {
      I[e] = static_cast<int>(src[e]) - frame_begin;
      J[e] = static_cast<int>(dst[e]) - frame_begin;
    }
  });
  // Stable counting sorts by destination, then by source: pairs ascending, the edges of a pair
  // in ascending index.
  b.edge_of.resize(E);
  for (int64_t e = 0; e < E; e++) b.edge_of[e] = static_cast<int32_t>(e);
  const auto sort_by = [&](const std::vector<int32_t>& key) {
    if (E == 0) return;
    const auto [lo, hi] = std::minmax_element(key.begin(), key.end());
    const int32_t lowest = *lo;
    const int64_t keys = static_cast<int64_t>(*hi) - lowest + 1;
    std::vector<int32_t> sorted(E);
    counting_sort(
        keys, even_bounds(E, sort_chunks(E, keys)),
        [&](int64_t first, int64_t last, const auto& place) {
          for (int64_t p = first; p < last; p++) {
            const int32_t e = b.edge_of[p];
            place(key[e] - lowest, [&](int64_t at) { sorted[at] = e; });
          }
        },
        [](const std::vector<int64_t>&) {});
    b.edge_of.swap(sorted);
  };
  sort_by(J);
  sort_by(I);
  b.src_offset.resize(E);
  b.dst_offset.resize(E);
  b.slot.resize(E);
  parallel_for(0, E, kItemGrain, [&](int64_t first, int64_t last) {
    for (int64_t p = first; p < last; p++) {
      const int32_t e = b.edge_of[p];
      b.src_offset[p] = I[e];
      b.dst_offset[p] = J[e];
      b.slot[p] = static_cast<int>(slot_of[e]);
    }
  });

  add_frame_runs(b);

  // Frame f owns the rows of every edge that has f as a side; an edge within one frame once.
  b.edges_of_frame = group(N, E, [&](int64_t e, const auto& offer) {
    const int I = b.src_offset[e], J = b.dst_offset[e];
    if (I >= 0) offer(I);
    if (J >= 0 && J != I) offer(J);
  });

  // Pose-depth blocks: the distinct free frames of each patch's edges, ascending, found per slot
  // in two entries of scratch space per edge, then packed.
  b.edges_of_slot = group(slots, E, [&](int64_t e, const auto& offer) { offer(b.slot[e]); });
  const Groups& edges_of_slot = b.edges_of_slot;
  const std::vector<int64_t> slot_bounds =
      balanced_bounds(edges_of_slot.begin, sort_chunks(E, 1));
  std::vector<int32_t> scratch(2 * E);
  b.patch_block_begin.assign(slots + 1, 0);
  for_each_range(slot_bounds, [&](int64_t first, int64_t last) {
    for (int64_t s = first; s < last; s++) {
      int32_t* const start = scratch.data() + 2 * edges_of_slot.begin[s];
      int32_t* end = start;
      for (int64_t p = edges_of_slot.begin[s]; p < edges_of_slot.begin[s + 1]; p++) {
        const int64_t e = edges_of_slot.items[p];
        if (b.src_offset[e] >= 0) *end++ = b.src_offset[e];
        if (b.dst_offset[e] >= 0) *end++ = b.dst_offset[e];
      }
      std::sort(start, end);
      b.patch_block_begin[s + 1] = std::unique(start, end) - start;
    }
  });
  for (int s = 0; s < slots; s++) b.patch_block_begin[s + 1] += b.patch_block_begin[s];
  const int64_t blocks = b.patch_block_begin[slots];
  b.block_frame.resize(blocks);
  b.block_slot.resize(blocks);
  for_each_range(slot_bounds, [&](int64_t first, int64_t last) {
    for (int64_t s = first; s < last; s++) {
      const int32_t* start = scratch.data() + 2 * edges_of_slot.begin[s];
      for (int64_t x = b.patch_block_begin[s]; x < b.patch_block_begin[s + 1]; x++) {
        b.block_frame[x] = *start++;
        b.block_slot[x] = static_cast<int32_t>(s);
      }
    }
  });
  const auto block_of = [&](int s, int f) -> int32_t {
    if (f < 0) return -1;
    const auto first = b.block_frame.begin() + b.patch_block_begin[s];
    const auto last = b.block_frame.begin() + b.patch_block_begin[s + 1];
    return static_cast<int32_t>(std::lower_bound(first, last, f) - b.block_frame.begin());
  };
  b.src_block.resize(E);
  b.dst_block.resize(E);
  parallel_for(0, E, kItemGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++) {
      b.src_block[e] = block_of(b.slot[e], b.src_offset[e]);
      b.dst_block[e] = block_of(b.slot[e], b.dst_offset[e]);
    }
  });
  b.blocks_of_frame =
      group(N, blocks, [&](int64_t x, const auto& offer) { offer(b.block_frame[x]); });

  // Structure of the upper block triangle: every frame's diagonal, frame pairs joined by an
  // edge (B) or by a patch (G·Q·Gᵀ), then the fill of the factorisation, column by column.
  std::vector<char> nonzero(N * N, 0);
  const auto mark = [&](int64_t i, int64_t j) {
    mark_cell(nonzero[std::min(i, j) * N + std::max(i, j)]);
  };
  for (int64_t i = 0; i < N; i++) mark(i, i);
  parallel_for(0, E, kItemGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++)
      if (b.src_offset[e] >= 0 && b.dst_offset[e] >= 0) mark(b.src_offset[e], b.dst_offset[e]);
  });
  // Patch by patch, the pairs (x, y), x ≤ y, of its pose-depth blocks.
  const auto for_each_pair = [&](int64_t first_slot, int64_t last_slot, const auto& visit) {
    for (int64_t s = first_slot; s < last_slot; s++)
      for (int64_t x = b.patch_block_begin[s]; x < b.patch_block_begin[s + 1]; x++)
        for (int64_t y = x; y < b.patch_block_begin[s + 1]; y++) visit(x, y);
  };
  const std::vector<int64_t> pairs_before = cumulative(slots, [&](int64_t s) {
    const int64_t n = b.patch_block_begin[s + 1] - b.patch_block_begin[s];
    return n * (n + 1) / 2;
  });
  const int64_t pairs = pairs_before[slots];
  for_each_range(balanced_bounds(pairs_before, sort_chunks(pairs, 1)),
                 [&](int64_t first, int64_t last) {
                   for_each_pair(first, last, [&](int64_t x, int64_t y) {
                     mark(b.block_frame[x], b.block_frame[y]);
                   });
                 });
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

  // The products of G·Q·Gᵀ, grouped by the stored block they fall in, patch by patch.
  const int64_t stored = b.stored_blocks();
  b.pair_begin = counting_sort(
      stored, balanced_bounds(pairs_before, sort_chunks(pairs, stored)),
      [&](int64_t first, int64_t last, const auto& place) {
        for_each_pair(first, last, [&](int64_t x, int64_t y) {
          place(b.position(b.block_frame[x], b.block_frame[y]), [&](int64_t at) {
            b.pair_row_block[at] = static_cast<int32_t>(x);
            b.pair_column_block[at] = static_cast<int32_t>(y);
          });
        });
      },
      [&](const std::vector<int64_t>&) {
        b.pair_row_block.resize(pairs);
        b.pair_column_block.resize(pairs);
      });
  return b;
}

}  // namespace cpu
}  // namespace tessvar
