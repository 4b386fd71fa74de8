// Work partitions of the CPU layer, run on its thread pool (thread_pool.h).
//
// Chunk boundaries depend only on the problem and the grain, never on the thread count, and
// every chunk is one call of the body, whichever thread runs it: a body whose result depends
// on its range computes the same at any thread count. torch.set_num_threads bounds the threads.
#pragma once

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "thread_pool.h"

namespace tessvar {
namespace cpu {

// Work of one chunk, in nanoseconds on one core: far above what handing a chunk to a worker costs
// (one that is awake joins within a few microseconds; waking one that sleeps takes tens), small
// enough that a stage of a few hundred microseconds is spread over the threads.
constexpr double kChunkNanoseconds = 25000;

// Units per chunk of a stage whose unit takes `nanoseconds` on one core (measured, not assumed).
constexpr int64_t grain_of(double nanoseconds) {
  return std::max<int64_t>(1, static_cast<int64_t>(kChunkNanoseconds / nanoseconds));
}

// Threads a stage may use: PyTorch's intra-op setting; one inside PyTorch's own parallel region.
inline int stage_threads() { return at::in_parallel_region() ? 1 : at::get_num_threads(); }

// Runs chunk(c) for c in [0, chunks) on the pool.
template <typename Chunk>
void for_each_chunk(int64_t chunks, const Chunk& chunk) {
  const ChunkBody body{
      [](const void* context, int64_t c) { (*static_cast<const Chunk*>(context))(c); }, &chunk};
  run_chunks(chunks, stage_threads(), body);
}

// body(first, last) over [begin, end) in chunks of `grain` items (the last one shorter): the
// pool's at::parallel_for.
template <typename Body>
void parallel_for(int64_t begin, int64_t end, int64_t grain, const Body& body) {
  if (begin >= end) return;
  const int64_t size = std::max<int64_t>(grain, 1);
  for_each_chunk((end - begin + size - 1) / size, [&](int64_t c) {
    const int64_t first = begin + c * size;
    body(first, std::min(end, first + size));
  });
}

// Boundaries of `chunks` chunks of about equal work over items [0, n), where work_before[i] is
// the work of items [0, i) (n + 1 entries): chunk c is items [bounds[c], bounds[c + 1]), possibly
// empty.
inline std::vector<int64_t> balanced_bounds(const std::vector<int64_t>& work_before,
                                            int64_t chunks) {
  const int64_t n = static_cast<int64_t>(work_before.size()) - 1;
  const int64_t total = work_before[n];
  std::vector<int64_t> bounds(chunks + 1, n);
  for (int64_t c = 0; c < chunks; c++) {
    const int64_t work = total / chunks * c + total % chunks * c / chunks;
    bounds[c] = std::lower_bound(work_before.begin(), work_before.end(), work) -
                work_before.begin();
  }
  return bounds;
}

// body(first, last) for each nonempty chunk [bounds[c], bounds[c + 1]).
template <typename Body>
void for_each_range(const std::vector<int64_t>& bounds, const Body& body) {
  for_each_chunk(static_cast<int64_t>(bounds.size()) - 1, [&](int64_t c) {
    if (bounds[c] < bounds[c + 1]) body(bounds[c], bounds[c + 1]);
  });
}

// Boundaries of chunks of about equal work over items [0, n), each at least `grain` units, where
// work_before[i] is the work of items [0, i) (n + 1 entries): one chunk below two grains.
inline std::vector<int64_t> balanced_bounds_of(const std::vector<int64_t>& work_before,
                                               int64_t grain) {
  const int64_t n = static_cast<int64_t>(work_before.size()) - 1;
  const int64_t chunks =
      std::max<int64_t>(1, std::min(n, work_before[n] / std::max<int64_t>(grain, 1)));
  return balanced_bounds(work_before, chunks);
}

// body(first, last) over items [0, n) in chunks of about equal work, each at least `grain`
// units, where work_before[i] is the work of items [0, i) (n + 1 entries). A stage of less
// than two grains is one chunk, on the calling thread.
template <typename Body>
void parallel_balanced(const std::vector<int64_t>& work_before, int64_t grain, const Body& body) {
  if (work_before.size() <= 1) return;
  for_each_range(balanced_bounds_of(work_before, grain), body);
}

// Two independent passes as one stage, sparing the threads a hand-over: first(begin, end) for
// each nonempty range of first_bounds, second(begin, end) for each of second_bounds.
template <typename First, typename Second>
void for_each_range_of_two(const std::vector<int64_t>& first_bounds, const First& first,
                           const std::vector<int64_t>& second_bounds, const Second& second) {
  const int64_t first_chunks = static_cast<int64_t>(first_bounds.size()) - 1;
  for_each_chunk(first_chunks + static_cast<int64_t>(second_bounds.size()) - 1, [&](int64_t c) {
    const std::vector<int64_t>& bounds = c < first_chunks ? first_bounds : second_bounds;
    const int64_t k = c < first_chunks ? c : c - first_chunks;
    if (bounds[k] >= bounds[k + 1]) return;
    if (c < first_chunks)
      first(bounds[k], bounds[k + 1]);
    else
      second(bounds[k], bounds[k + 1]);
  });
}

// Cumulative work of n items: work_before[i] = Σ_{k < i} work(k).
template <typename Work>
std::vector<int64_t> cumulative(int64_t n, Work work) {
  std::vector<int64_t> before(n + 1, 0);
  for (int64_t i = 0; i < n; i++) before[i + 1] = before[i] + work(i);
  return before;
}

}  // namespace cpu
}  // namespace tessvar
