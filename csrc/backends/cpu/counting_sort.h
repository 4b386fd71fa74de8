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

// Nanoseconds per item of a counting sort's chunk, counted and then placed, or of a plain pass
// over the edges that writes a few arrays (2 to 5, measured on the benchmark's windows).
constexpr double kSortItemNanoseconds = 4;
constexpr int64_t kSortGrain = grain_of(kSortItemNanoseconds);

// Counters per chunk of the prefix sum over all chunks' counters (about a nanosecond each).
constexpr int64_t kCounterGrain = grain_of(1);

// Chunks for sorting `items` items into `keys` keys: about kSortGrain items each, and at most one
// per 16 items of a key, so that a chunk's items of one key fill a cache line of 4-byte outputs
// (neighbouring chunks seldom write the same line) and the counters cost a sixteenth of a pass.
inline int64_t sort_chunks(int64_t items, int64_t keys) {
  return std::max<int64_t>(
      1, std::min(items / kSortGrain, items / (16 * std::max<int64_t>(keys, 1))));
}

// Boundaries of `chunks` chunks of about equal length over [0, n).
inline std::vector<int64_t> even_bounds(int64_t n, int64_t chunks) {
  std::vector<int64_t> bounds(chunks + 1);
  for (int64_t c = 0; c <= chunks; c++) bounds[c] = n / chunks * c + n % chunks * c / chunks;
  return bounds;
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
  // Positions from the counts, key after key and chunk after chunk: ranges of keys add up their
  // counts, then number their items from the total of the ranges before them.
  std::vector<int64_t> begin(keys + 1, 0);
  const std::vector<int64_t> key_bounds =
      even_bounds(keys, std::max<int64_t>(1, std::min(keys, keys * chunks / kCounterGrain)));
  const int64_t ranges = static_cast<int64_t>(key_bounds.size()) - 1;
  std::vector<int64_t> range_first(ranges + 1, 0);
  for_each_chunk(ranges, [&](int64_t g) {
    int64_t total = 0;
    for (int64_t k = key_bounds[g]; k < key_bounds[g + 1]; k++)
      for (int64_t c = 0; c < chunks; c++) total += next[c * keys + k];
    range_first[g + 1] = total;
  });
  for (int64_t g = 0; g < ranges; g++) range_first[g + 1] += range_first[g];
  for_each_chunk(ranges, [&](int64_t g) {
    int64_t position = range_first[g];
    for (int64_t k = key_bounds[g]; k < key_bounds[g + 1]; k++) {
      begin[k] = position;
      for (int64_t c = 0; c < chunks; c++) {
        const int64_t count = next[c * keys + k];
        next[c * keys + k] = position;
        position += count;
      }
    }
  });
  begin[keys] = range_first[ranges];
  ready(begin);
  for_each_chunk(chunks, [&](int64_t c) {
    int64_t* position = next.data() + c * keys;
    visit(bounds[c], bounds[c + 1],
          [&](int64_t key, const auto& write) { write(position[key]++); });
  });
  return begin;
}

}  // namespace cpu
}  // namespace tessvar
