// Work partitions of the CPU layer: one parallel region per stage, tasks of about equal work.
#pragma once

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessvar {
namespace cpu {

// Runs body(first, last) over items [0, n) in at most one task per thread, the tasks of about
// equal work, where work_before[i] is the work of items [0, i) (n + 1 entries). A task gets at
// least `grain` units of work, so a small stage runs on the calling thread alone and no stage
// pays for threads it cannot use. Which task runs an item never changes what the item computes.
template <typename Body>
void parallel_balanced(const std::vector<int64_t>& work_before, int64_t grain, const Body& body) {
  const int64_t n = static_cast<int64_t>(work_before.size()) - 1;
  if (n <= 0) return;
  const int64_t total = work_before[n];
  const int64_t tasks = std::max<int64_t>(
      1, std::min<int64_t>(at::get_num_threads(), total / std::max<int64_t>(grain, 1)));
  if (tasks == 1 || at::in_parallel_region()) {
    body(int64_t{0}, n);
    return;
  }
  const auto boundary = [&](int64_t t) {
    if (t >= tasks) return n;
    const int64_t work = total / tasks * t + total % tasks * t / tasks;
    return static_cast<int64_t>(std::lower_bound(work_before.begin(), work_before.end(), work) -
                                work_before.begin());
  };
  at::parallel_for(0, tasks, 1, [&](int64_t first, int64_t last) {
    for (int64_t t = first; t < last; t++) {
      const int64_t begin = boundary(t), end = boundary(t + 1);
      if (begin < end) body(begin, end);
    }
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
