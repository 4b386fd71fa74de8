// Stable counting sorts in chunks on the thread pool. Each chunk counts its own items per key,
// then writes them from its own offsets, so the result is that of one pass over all items in
// order, whatever the chunks and the threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "parallel.h"

namespace tessvar {
namespace cpu {

// Items per chunk of a counting sort: a pass costs a few nanoseconds per item, so a chunk takes
// about 0.1 ms on one core and outweighs handing it to a thread (waking a sleeping one takes tens
// of microseconds, more on a virtual machine).
constexpr int64_t kSortGrain = 32768;

// Chunks for sorting `items` items into `keys` keys: about kSortGrain items each, and few enough
// that the per-chunk counters cost at most an eighth of a pass over the items.
inline int64_t sort_chunks(int64_t items, int64_t keys) {
  return std::max<int64_t>(
      1, std::min(items / kSortGrain, items / (8 * std::max<int64_t>(keys, 1))));
}

// Chunk c holds the items that visit(bounds[c], bounds[c + 1], place) offers: it calls
// place(key, write) once per item, in the items' order, the chunks in order listing all items.
// Returns begin (keys + 1 entries): the items of key k take positions begin[k] .. begin[k + 1]
// in the order offered. Once the items are counted, ready(begin) is called (to size the output);
// then write(position) once per item with its position.
template <typename Visit, typename Ready>
std::vector<int64_t> counting_sort(int64_t keys, const std::vector<int64_t>& bounds,
                                   const Visit& visit, const Ready& ready) {
  const int64_t chunks = static_cast<int64_t>(bounds.size()) - 1;
  std::vector<int64_t> next(chunks * keys, 0);  // per chunk and key: a count, then a position
  for_each_chunk(chunks, [&](int64_t c) {
    int64_t* count = next.data() + c * keys;
    visit(bounds[c], bounds[c + 1], [&](int64_t key, const auto&) { count[key]++; });
  });
  std::vector<int64_t> begin(keys + 1, 0);
  for (int64_t k = 0; k < keys; k++) {
    int64_t position = begin[k];
    for (int64_t c = 0; c < chunks; c++) {
      const int64_t count = next[c * keys + k];
      next[c * keys + k] = position;
      position += count;
    }
    begin[k + 1] = position;
  }
  ready(begin);
  for_each_chunk(chunks, [&](int64_t c) {
    int64_t* position = next.data() + c * keys;
    visit(bounds[c], bounds[c + 1],
          [&](int64_t key, const auto& write) { write(position[key]++); });
  });
  return begin;
}

// Boundaries of `chunks` chunks of about equal length over [0, n).
inline std::vector<int64_t> even_bounds(int64_t n, int64_t chunks) {
  std::vector<int64_t> bounds(chunks + 1);
  for (int64_t c = 0; c <= chunks; c++) bounds[c] = n / chunks * c + n % chunks * c / chunks;
  return bounds;
}

}  // namespace cpu
}  // namespace tessvar
