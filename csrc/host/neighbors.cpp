// Temporal neighbours: edges with equal group keys form a chain ordered by their order keys
// (ties by edge index); each edge gets the previous and the next edge of its chain, −1 at the ends.
// The chains are formed on the CPU; the results go back to the device of the keys.
#include <ATen/core/Tensor.h>
#include <ATen/ops/_unique.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <vector>

#include "checks.h"
#include "ops.h"
#include "plain_dispatch.h"

namespace tessvar {

std::vector<at::Tensor> neighbors(at::Tensor group_keys, at::Tensor order_keys) {
  const PlainDispatch plain;
  check::neighbors_arguments(group_keys, order_keys);
  const int64_t edges = group_keys.size(0);
  const auto [keys, group_of] = at::_unique(group_keys, true, true);
  const int64_t groups = keys.size(0);
  const at::Tensor group_cpu = group_of.to(at::kCPU);
  const at::Tensor order_cpu = order_keys.to(at::kCPU);
  const auto group = group_cpu.accessor<int64_t, 1>();
  const auto order = order_cpu.accessor<int64_t, 1>();

  // Edges of group g, in increasing edge order: chain[begin[g] .. begin[g + 1]).
  std::vector<int64_t> begin(groups + 1, 0);
  for (int64_t e = 0; e < edges; e++) begin[group[e] + 1]++;
  for (int64_t g = 0; g < groups; g++) begin[g + 1] += begin[g];
  std::vector<int64_t> chain(edges);
  std::vector<int64_t> next_free(begin.begin(), begin.end() - 1);
  for (int64_t e = 0; e < edges; e++) chain[next_free[group[e]]++] = e;

  at::Tensor prev_edges = at::empty({edges}, at::kLong);
  at::Tensor next_edges = at::empty({edges}, at::kLong);
  auto prev = prev_edges.accessor<int64_t, 1>();
  auto next = next_edges.accessor<int64_t, 1>();
  for (int64_t g = 0; g < groups; g++) {
    const auto first = chain.begin() + begin[g];
    const auto last = chain.begin() + begin[g + 1];
    std::stable_sort(first, last, [&](int64_t a, int64_t b) { return order[a] < order[b]; });
    for (auto it = first; it != last; ++it) {
      prev[*it] = it == first ? -1 : *(it - 1);
      next[*it] = it + 1 == last ? -1 : *(it + 1);
    }
  }

  return {prev_edges.to(group_keys.device()), next_edges.to(group_keys.device())};
}

}  // namespace tessvar
