// Who touches what in one bundle-adjustment call, worked out once per call from the edges.
//
// Pose blocks are 6 × 6 and indexed by free frames 0 .. N − 1 (frame − frame_begin). The reduced
// pose system and its Cholesky factor are stored as the upper block triangle, block row by block
// row, holding every block that is structurally nonzero in B, in G·Q·Gᵀ or in the factor's fill.
// The pose-depth block G is stored as one 6-vector per (patch slot, free frame) that an edge of
// the patch touches ("pose-depth blocks"), a patch's blocks contiguous and in ascending frame.
#pragma once

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessvar {
namespace cpu {

// Items of group g are items[begin[g] .. begin[g + 1]).
struct Groups {
  std::vector<int64_t> begin;
  std::vector<int32_t> items;
  int64_t count(int64_t g) const { return begin[g + 1] - begin[g]; }
};

struct BlockStructure {
  int frames = 0;  // N
  int slots = 0;   // M
  int64_t edges = 0;

  // Edges are taken grouped by their (source, destination) frame pair, pairs in ascending order
  // and edges of a pair in ascending edge index: position p holds edge edge_of[p]. Per position:
  // the frame offsets from frame_begin (negative: fixed) and the slot.
  std::vector<int32_t> edge_of, src_offset, dst_offset, slot;

  // Runs: the edges of one frame pair, positions run_begin[r] .. run_begin[r + 1]. runs_of_frame
  // lists, ascending, the runs whose source or destination is free frame f (a run within one
  // frame once).
  std::vector<int64_t> run_begin;
  Groups runs_of_frame;
  int64_t runs() const { return static_cast<int64_t>(run_begin.size()) - 1; }

  // Positions of the edges of patch slot s, ascending; per entry y of its items, the pose-depth
  // block of the source and destination side of that edge (−1 for a fixed frame), in the order
  // the slot's sums read them.
  Groups edges_of_slot;
  std::vector<int32_t> slot_src_block, slot_dst_block;

  // Pose-depth blocks: patch slot s owns blocks patch_block_begin[s] .. patch_block_begin[s + 1]
  // (ascending frame); block b belongs to frame block_frame[b] and slot block_slot[b].
  // blocks_of_frame lists a frame's blocks in ascending slot ("frame order"), block b at
  // position block_place[b] of its items.
  std::vector<int64_t> patch_block_begin;
  std::vector<int32_t> block_frame, block_slot, block_place;
  Groups blocks_of_frame;

  // Upper block triangle: block row i holds columns row_columns[row_begin[i] ..] ascending, the
  // diagonal first; storage position = index into row_columns. Memory grows with the stored
  // blocks, never with N²: a block's position is found in its row's columns.
  std::vector<int64_t> row_begin;
  std::vector<int32_t> row_columns;
  int64_t stored_blocks() const { return static_cast<int64_t>(row_columns.size()); }

  // Position of the stored block (i, j), j ≥ i, or −1 where it is structurally zero.
  int64_t position(int i, int j) const {
    const int64_t at = position_from(row_begin[i], row_begin[i + 1], j);
    return at < row_begin[i + 1] && row_columns[at] == j ? at : -1;
  }

  // The first position in [from, end) of one row whose column is at least j: a short walk, as
  // the next column sought is usually near, then a binary search.
  int64_t position_from(int64_t from, int64_t end, int32_t j) const {
    for (const int64_t walk_end = std::min(end, from + 4); from < walk_end; from++)
      if (row_columns[from] >= j) return from;
    return std::lower_bound(row_columns.begin() + from, row_columns.begin() + end, j) -
           row_columns.begin();
  }

  // G·Q·Gᵀ: block row i receives, from every patch with a pose-depth block x at frame i, the
  // products of x with the patch's blocks y ≥ x (x itself included), each falling in the stored
  // block (i, block_frame[y]). row_products[i] counts them.
  std::vector<int64_t> row_products;
};

// The structure of E = src_frames.size(0) edges (int64 tensors; the first E entries of dst_frames
// and patch_slot are read) over N = frames free frames and M = slots patch slots.
BlockStructure block_structure(const at::Tensor& src_frames, const at::Tensor& dst_frames,
                               const at::Tensor& patch_slot, int frame_begin, int frames,
                               int slots);

}  // namespace cpu
}  // namespace tessvar
