#include "block_structure.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "counting_sort.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Items per chunk of a plain pass over the edges or blocks (as a pass of a counting sort).
constexpr int64_t kItemGrain = kSortGrain;
// Edges per chunk of the passes over each slot's edges: the sort of its frames, the search of an
// edge's blocks (nanoseconds per edge, measured on the benchmark's windows).
constexpr int64_t kSlotEdgeGrain = grain_of(5);

// Groups items [0, n) by key: offers(item, offer) calls offer(key) for each group of the item, in
// a fixed order; each group keeps ascending item order. placed(item, position) is told each
// item's position among the groups' items.
template <typename Offers, typename Placed>
Groups group(int64_t keys, int64_t n, const Offers& offers, const Placed& placed) {
  Groups g;
  g.begin = counting_sort(
      keys, even_bounds(n, sort_chunks(n, keys)),
      [&](int64_t first, int64_t last, const auto& place) {
        for (int64_t item = first; item < last; item++)
          offers(item, [&](int64_t key) {
            place(key, [&](int64_t at) {
              g.items[at] = static_cast<int32_t>(item);
              placed(item, at);
            });
          });
      },
      [&](const std::vector<int64_t>& begin) { g.items.resize(begin[keys]); });
  return g;
}

template <typename Offers>
Groups group(int64_t keys, int64_t n, const Offers& offers) {
  return group(keys, n, offers, [](int64_t, int64_t) {});
}

// Runs of one frame pair from the positions' frame offsets: each chunk counts its runs' starts,
// then writes them from its own offset.
void add_run_starts(BlockStructure& b) {
  const int64_t E = b.edges;
  const auto starts_run = [&](int64_t p) {
    return p == 0 || b.src_offset[p] != b.src_offset[p - 1] ||
           b.dst_offset[p] != b.dst_offset[p - 1];
  };
  const std::vector<int64_t> chunks = even_bounds(E, std::max<int64_t>(1, E / kItemGrain));
  const int64_t chunk_count = static_cast<int64_t>(chunks.size()) - 1;
  std::vector<int64_t> first_run(chunk_count + 1, 0);
  for_each_chunk(chunk_count, [&](int64_t c) {
    for (int64_t p = chunks[c]; p < chunks[c + 1]; p++) first_run[c + 1] += starts_run(p);
  });
  for (int64_t c = 0; c < chunk_count; c++) first_run[c + 1] += first_run[c];
  b.run_begin.resize(first_run[chunk_count] + 1);
  for_each_chunk(chunk_count, [&](int64_t c) {
    int64_t r = first_run[c];
    for (int64_t p = chunks[c]; p < chunks[c + 1]; p++)
      if (starts_run(p)) b.run_begin[r++] = p;
  });
  b.run_begin.back() = E;
}

// Positions: the edges sorted by (source, destination) frame pair, each edge's frame offsets and
// slot gathered in that order, and the runs of one frame pair. A window's pairs are few: one
// stable counting sort by pair, keyed by source and by destination less source, whose key
// boundaries are the runs. Pairs too many to count (more keys than edges) take two stable
// counting sorts, by destination and then by source, and the runs from a scan of the positions.
void sort_edges(BlockStructure& b, const at::Tensor& src_frames, const at::Tensor& dst_frames,
                const at::Tensor& patch_slot, int frame_begin) {
  const auto src = src_frames.accessor<int64_t, 1>();
  const auto dst = dst_frames.accessor<int64_t, 1>();
  const auto slot_of = patch_slot.accessor<int64_t, 1>();
  const int64_t E = b.edges;
  b.edge_of.resize(E);
  b.src_offset.resize(E);
  b.dst_offset.resize(E);
  b.slot.resize(E);
  if (E == 0) {
    b.run_begin.assign(1, 0);
    return;
  }
  // Indices are read as their low 32 bits, as the kernels read them; each chunk notes the range
  // of its offsets and of their differences, which bound the sorts' keys.
  std::vector<int32_t> I(E), J(E);
  const std::vector<int64_t> chunks = even_bounds(E, std::max<int64_t>(1, E / kItemGrain));
  const int64_t chunk_count = static_cast<int64_t>(chunks.size()) - 1;
  constexpr int kSides = 3;  // source, destination, destination − source
  std::vector<int64_t> low(kSides * chunk_count), high(kSides * chunk_count);
  for_each_chunk(chunk_count, [&](int64_t c) {
    int64_t lo[kSides] = {INT64_MAX, INT64_MAX, INT64_MAX};
    int64_t hi[kSides] = {INT64_MIN, INT64_MIN, INT64_MIN};
    for (int64_t e = chunks[c]; e < chunks[c + 1]; e++) {
      I[e] = static_cast<int>(src[e]) - frame_begin;
      J[e] = static_cast<int>(dst[e]) - frame_begin;
      const int64_t side[kSides] = {I[e], J[e], int64_t{J[e]} - I[e]};
      for (int k = 0; k < kSides; k++) {
        lo[k] = std::min(lo[k], side[k]);
        hi[k] = std::max(hi[k], side[k]);
      }
    }
    for (int k = 0; k < kSides; k++) {
      low[kSides * c + k] = lo[k];
      high[kSides * c + k] = hi[k];
    }
  });
  const auto key_range = [&](int side) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int64_t c = 0; c < chunk_count; c++) {
      lo = std::min(lo, low[kSides * c + side]);
      hi = std::max(hi, high[kSides * c + side]);
    }
    return std::pair<int64_t, int64_t>{lo, hi - lo + 1};
  };
  const auto gather = [&](int64_t at, int32_t e) {
    b.edge_of[at] = e;
    b.src_offset[at] = I[e];
    b.dst_offset[at] = J[e];
    b.slot[at] = static_cast<int>(slot_of[e]);
  };
  const auto [lowest_src, src_keys] = key_range(0);
  const auto [lowest_step, step_keys] = key_range(2);
  if (src_keys <= E && step_keys <= E / src_keys) {
    const int64_t keys = src_keys * step_keys;
    const auto key = [&](int64_t e) {
      return (I[e] - lowest_src) * step_keys + (int64_t{J[e]} - I[e] - lowest_step);
    };
    const std::vector<int64_t> begin = counting_sort(
        keys, even_bounds(E, sort_chunks(E, keys)),
        [&](int64_t first, int64_t last, const auto& place) {
          for (int64_t e = first; e < last; e++)
            place(key(e), [&](int64_t at) { gather(at, static_cast<int32_t>(e)); });
        },
        [](const std::vector<int64_t>&) {});
    b.run_begin.clear();
    for (int64_t k = 0; k < keys; k++)
      if (begin[k] < begin[k + 1]) b.run_begin.push_back(begin[k]);
    b.run_begin.push_back(E);
    return;
  }
  const auto [lowest_dst, dst_keys] = key_range(1);
  std::vector<int32_t> by_dst(E);
  counting_sort(
      dst_keys, even_bounds(E, sort_chunks(E, dst_keys)),
      [&](int64_t first, int64_t last, const auto& place) {
        for (int64_t e = first; e < last; e++)
          place(J[e] - lowest_dst, [&](int64_t at) { by_dst[at] = static_cast<int32_t>(e); });
      },
      [](const std::vector<int64_t>&) {});
  counting_sort(
      src_keys, even_bounds(E, sort_chunks(E, src_keys)),
      [&](int64_t first, int64_t last, const auto& place) {
        for (int64_t q = first; q < last; q++) {
          const int32_t e = by_dst[q];
          place(I[e] - lowest_src, [&](int64_t at) { gather(at, e); });
        }
      },
      [](const std::vector<int64_t>&) {});
  add_run_starts(b);
}

// Each free frame's runs.
void add_runs_of_frame(BlockStructure& b) {
  b.runs_of_frame = group(b.frames, b.runs(), [&](int64_t r, const auto& offer) {
    const int I = b.src_offset[b.run_begin[r]], J = b.dst_offset[b.run_begin[r]];
    if (I >= 0) offer(I);
    if (J >= 0 && J != I) offer(J);
  });
}

// Each patch slot's distinct free frames, ascending: slot s's are frames[2·edges_of_slot.begin[s]
// ..], patch_block_begin[s + 1] − patch_block_begin[s] of them; the slots in chunks of about
// equal edges (bounds).
struct SlotFrames {
  std::vector<int32_t> frames;
  std::vector<int64_t> bounds;
  const int32_t* of(const BlockStructure& b, int64_t s) const {
    return frames.data() + 2 * b.edges_of_slot.begin[s];
  }
};

// Each slot's edges and distinct frames, found per slot in two entries of scratch space per
// edge; the pose-depth blocks' numbering (patch_block_begin).
SlotFrames slot_frames(BlockStructure& b) {
  const int64_t E = b.edges;
  const int slots = b.slots;
  b.edges_of_slot = group(slots, E, [&](int64_t e, const auto& offer) { offer(b.slot[e]); });
  const Groups& edges_of_slot = b.edges_of_slot;
  SlotFrames frames{std::vector<int32_t>(2 * E),
                    balanced_bounds(edges_of_slot.begin, std::max<int64_t>(1, E / kSlotEdgeGrain))};
  b.patch_block_begin.assign(slots + 1, 0);
  b.slot_src_block.resize(E);
  b.slot_dst_block.resize(E);
  for_each_range(frames.bounds, [&](int64_t first, int64_t last) {
    std::vector<int32_t> seen_by(b.frames, -1);  // the last slot that listed the frame
    for (int64_t s = first; s < last; s++) {
      int32_t* const start = frames.frames.data() + 2 * edges_of_slot.begin[s];
      int32_t* end = start;
      const auto note = [&](int32_t f) {
        if (f < 0 || seen_by[f] == s) return;
        seen_by[f] = static_cast<int32_t>(s);
        *end++ = f;
      };
      for (int64_t p = edges_of_slot.begin[s]; p < edges_of_slot.begin[s + 1]; p++) {
        const int64_t e = edges_of_slot.items[p];
        note(b.src_offset[e]);
        note(b.dst_offset[e]);
      }
      std::sort(start, end);
      b.patch_block_begin[s + 1] = end - start;
    }
  });
  for (int s = 0; s < slots; s++) b.patch_block_begin[s + 1] += b.patch_block_begin[s];
  return frames;
}

// Pose-depth blocks of slots first .. last − 1 from their frames: each block's slot, and the
// blocks of each of the slots' edges, looked up by frame among the slot's own.
void add_pose_depth_blocks(BlockStructure& b, const SlotFrames& slot_frames, int64_t first,
                           int64_t last) {
  std::vector<int32_t> block_at(b.frames);  // the current slot's block of each of its frames
  for (int64_t s = first; s < last; s++) {
    const int64_t begin = b.patch_block_begin[s], end = b.patch_block_begin[s + 1];
    const int32_t* const frames = slot_frames.of(b, s);
    for (int64_t x = begin; x < end; x++) {
      b.block_slot[x] = static_cast<int32_t>(s);
      block_at[frames[x - begin]] = static_cast<int32_t>(x);
    }
    const auto block_of = [&](int f) -> int32_t { return f < 0 ? -1 : block_at[f]; };
    for (int64_t y = b.edges_of_slot.begin[s]; y < b.edges_of_slot.begin[s + 1]; y++) {
      const int32_t p = b.edges_of_slot.items[y];
      b.slot_src_block[y] = block_of(b.src_offset[p]);
      b.slot_dst_block[y] = block_of(b.dst_offset[p]);
    }
  }
}

// Each pose-depth block's frame and the products of G·Q·Gᵀ per block row, slot by slot from the
// slots' frames; then each frame's blocks. Block x meets the blocks x .. end of its patch, so the
// k-th of a slot's n frames receives n − k products.
void add_blocks_of_frame(BlockStructure& b, const SlotFrames& frames) {
  const int64_t blocks = b.patch_block_begin[b.slots];
  b.row_products.assign(b.frames, 0);
  for (int64_t s = 0; s < b.slots; s++) {
    const int32_t* const slot_frames = frames.of(b, s);
    const int64_t begin = b.patch_block_begin[s], n = b.patch_block_begin[s + 1] - begin;
    for (int64_t k = 0; k < n; k++) {
      b.block_frame[begin + k] = slot_frames[k];
      b.row_products[slot_frames[k]] += n - k;
    }
  }
  b.block_place.resize(blocks);
  b.blocks_of_frame = group(
      b.frames, blocks, [&](int64_t x, const auto& offer) { offer(b.block_frame[x]); },
      [&](int64_t x, int64_t at) { b.block_place[x] = static_cast<int32_t>(at); });
}

// Structure of the upper block triangle: every frame's diagonal, frame pairs joined by an edge
// (B) or by a patch (G·Q·Gᵀ), and the fill of the factorisation. A patch joins every two of its
// frames, but listing them in the row of its first frame is enough: eliminating that frame joins
// the rest, as the fill does. The fill follows the elimination tree: row k holds its own columns
// and those of every row whose first column right of the diagonal is k (its children), beyond k.
// Each row is final once its children are, so rows are built in ascending order, in place.
void add_factor_structure(BlockStructure& b, const SlotFrames& frames) {
  const int64_t N = b.frames;
  // Own columns right of the diagonal, per row: an edge's other frame, a patch's later frames.
  const Groups own_runs = group(N, b.runs(), [&](int64_t r, const auto& offer) {
    const int I = b.src_offset[b.run_begin[r]], J = b.dst_offset[b.run_begin[r]];
    if (I >= 0 && J >= 0 && I != J) offer(std::min(I, J));
  });
  const Groups own_slots = group(N, b.slots, [&](int64_t s, const auto& offer) {
    if (b.patch_block_begin[s + 1] - b.patch_block_begin[s] > 1) offer(frames.of(b, s)[0]);
  });
  std::vector<int32_t> marked(N, -1), first_child(N, -1), next_sibling(N, -1);
  b.row_begin.assign(N + 1, 0);
  b.row_columns.clear();
  b.row_columns.reserve(N);
  for (int32_t k = 0; k < N; k++) {
    const int64_t start = b.stored_blocks();
    const auto add = [&](int32_t j) {
      if (marked[j] == k) return;
      marked[j] = k;
      b.row_columns.push_back(j);
    };
    add(k);
    for (int64_t x = own_runs.begin[k]; x < own_runs.begin[k + 1]; x++) {
      const int64_t p = b.run_begin[own_runs.items[x]];
      add(std::max(b.src_offset[p], b.dst_offset[p]));
    }
    for (int64_t x = own_slots.begin[k]; x < own_slots.begin[k + 1]; x++) {
      const int32_t s = own_slots.items[x];
      const int32_t* const slot_frames = frames.of(b, s);
      for (int64_t y = 1; y < b.patch_block_begin[s + 1] - b.patch_block_begin[s]; y++)
        add(slot_frames[y]);
    }
    for (int32_t c = first_child[k]; c >= 0; c = next_sibling[c])
      for (int64_t t = b.row_begin[c] + 2; t < b.row_begin[c + 1]; t++) add(b.row_columns[t]);
    if (!std::is_sorted(b.row_columns.begin() + start + 1, b.row_columns.end()))
      std::sort(b.row_columns.begin() + start + 1, b.row_columns.end());
    b.row_begin[k + 1] = b.stored_blocks();
    if (b.row_begin[k + 1] - start > 1) {
      const int32_t parent = b.row_columns[start + 1];
      next_sibling[k] = first_child[parent];
      first_child[parent] = k;
    }
  }
  b.row_columns.shrink_to_fit();
}

}  // namespace

BlockStructure block_structure(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                               const at::Tensor& patch_slot, int frame_begin, int frames,
                               int slots) {
  BlockStructure b;
  b.frames = frames;
  b.slots = slots;
  b.edges = src_frames.size(0);
  sort_edges(b, src_frames, dst_frames, patch_slot, frame_begin);
  add_runs_of_frame(b);
  const SlotFrames of_slots = slot_frames(b);
  const int64_t blocks = b.patch_block_begin[slots];
  b.block_frame.resize(blocks);
  b.block_slot.resize(blocks);
  // Two serial parts, each on one thread, beside the pose-depth blocks on the others, all three
  // reading only the slots' frames: the factor's structure; the blocks' frames, the products per
  // row and each frame's blocks (the sorts inside a part run their chunks in order).
  const std::vector<int64_t> serial_parts = {0, 1, 2};
  const auto serial = [&](int64_t part, int64_t) {
    if (part == 0) {
      add_factor_structure(b, of_slots);
      return;
    }
    add_blocks_of_frame(b, of_slots);
  };
  for_each_range_of_two(serial_parts, serial, of_slots.bounds, [&](int64_t first, int64_t last) {
    add_pose_depth_blocks(b, of_slots, first, last);
  });
  return b;
}

}  // namespace cpu
}  // namespace tessvar
