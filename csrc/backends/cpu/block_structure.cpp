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
  // Then each slot's blocks, and the blocks of its edges' sides, found among the slot's own.
  b.src_block.resize(E);
  b.dst_block.resize(E);
  for_each_range(slot_bounds, [&](int64_t first, int64_t last) {
    for (int64_t s = first; s < last; s++) {
      const int64_t begin = b.patch_block_begin[s], end = b.patch_block_begin[s + 1];
      std::copy_n(scratch.data() + 2 * edges_of_slot.begin[s], end - begin,
                  b.block_frame.begin() + begin);
      std::fill(b.block_slot.begin() + begin, b.block_slot.begin() + end, static_cast<int32_t>(s));
      const auto block_of = [&](int f) -> int32_t {
        if (f < 0) return -1;
        return static_cast<int32_t>(std::lower_bound(b.block_frame.begin() + begin,
                                                     b.block_frame.begin() + end, f) -
                                    b.block_frame.begin());
      };
      for (int64_t p = edges_of_slot.begin[s]; p < edges_of_slot.begin[s + 1]; p++) {
        const int32_t e = edges_of_slot.items[p];
        b.src_block[e] = block_of(b.src_offset[e]);
        b.dst_block[e] = block_of(b.dst_offset[e]);
      }
    }
  });
  b.blocks_of_frame =
      group(N, blocks, [&](int64_t x, const auto& offer) { offer(b.block_frame[x]); });

  // Structure of the upper block triangle: every frame's diagonal, frame pairs joined by an
  // edge (B) or by a patch (G·Q·Gᵀ), then the fill of the factorisation, column by column. Held
  // as one bit set per block row: bit j of row i is block (i, j), read for j ≥ i only.
  const int64_t words = (N + 63) / 64;
  std::vector<uint64_t> nonzero(N * words, 0);
  // Adds the bits of `bits` (words entries) to row i, from any thread.
  const auto add_bits = [&](int64_t i, const uint64_t* bits) {
    for (int64_t w = 0; w < words; w++) {
      uint64_t& word = nonzero[i * words + w];
      if ((__atomic_load_n(&word, __ATOMIC_RELAXED) & bits[w]) != bits[w])
        __atomic_fetch_or(&word, bits[w], __ATOMIC_RELAXED);
    }
  };
  const auto bit = [&](int64_t j, uint64_t* bits) { bits[j / 64] |= uint64_t{1} << (j % 64); };
  for (int64_t i = 0; i < N; i++) bit(i, &nonzero[i * words]);
  // The edges of a run join one frame pair.
  for (int64_t r = 0; r < b.runs(); r++) {
    const int I = b.src_offset[b.run_begin[r]], J = b.dst_offset[b.run_begin[r]];
    if (I >= 0 && J >= 0) bit(std::max(I, J), &nonzero[std::min(I, J) * words]);
  }
  // A patch joins every two of its frames: each of its frames' rows gets all of them.
  for_each_range(slot_bounds, [&](int64_t first, int64_t last) {
    std::vector<uint64_t> frames(words);
    for (int64_t s = first; s < last; s++) {
      std::fill(frames.begin(), frames.end(), 0);
      for (int64_t x = b.patch_block_begin[s]; x < b.patch_block_begin[s + 1]; x++)
        bit(b.block_frame[x], frames.data());
      for (int64_t x = b.patch_block_begin[s]; x < b.patch_block_begin[s + 1]; x++)
        add_bits(b.block_frame[x], frames.data());
    }
  });
  // Fill: eliminating frame k joins every two of the frames after it in row k.
  std::vector<uint64_t> after(words);
  for (int64_t k = 0; k < N; k++) {
    for (int64_t w = 0; w < words; w++) {
      const int64_t low = w * 64;  // first frame of word w
      const uint64_t keep = k + 1 <= low ? ~uint64_t{0}
                            : k + 1 >= low + 64 ? 0
                                                : ~uint64_t{0} << (k + 1 - low);
      after[w] = nonzero[k * words + w] & keep;
    }
    for (int64_t w = 0; w < words; w++)
      for (uint64_t rest = after[w]; rest; rest &= rest - 1) {
        const int64_t j = w * 64 + __builtin_ctzll(rest);
        for (int64_t v = 0; v < words; v++) nonzero[j * words + v] |= after[v];
      }
  }
  b.row_begin.assign(N + 1, 0);
  b.position_of.assign(N * N, -1);
  for (int64_t i = 0; i < N; i++) {
    for (int64_t j = i; j < N; j++) {
      if (!(nonzero[i * words + j / 64] >> (j % 64) & 1)) continue;
      b.position_of[i * N + j] = static_cast<int32_t>(b.row_columns.size());
      b.row_columns.push_back(static_cast<int32_t>(j));
    }
    b.row_begin[i + 1] = static_cast<int64_t>(b.row_columns.size());
  }

  // The products of G·Q·Gᵀ per block row: block x meets the blocks x .. end of its patch.
  b.row_products.assign(N, 0);
  for (int64_t x = 0; x < blocks; x++)
    b.row_products[b.block_frame[x]] += b.patch_block_begin[b.block_slot[x] + 1] - x;
  b.schur_products = 0;
  for (int64_t i = 0; i < N; i++) b.schur_products += b.row_products[i];
  return b;
}

}  // namespace cpu
}  // namespace tessvar
