// Temporal neighbours: edges with equal group keys form a chain ordered by their order keys
// (ties by edge index); each edge gets the previous and the next edge of its chain, −1 at the ends.
// The chains are formed on the CPU; the results go back to the device of the keys.
#include <ATen/core/Tensor.h>
#include <ATen/ops/_unique.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/imag.h>
#include <ATen/ops/mul.h>
#include <ATen/ops/real.h>

#include <algorithm>
#include <vector>

#include "checks.h"
#include "ops.h"
#include "plain_dispatch.h"

namespace tessvar {
namespace {

struct Groups {
  int64_t count;
  at::Tensor group_of;  // int64, per key its group number in [0, count)
};

// Groups of equal keys, equal as == compares them: a NaN equals nothing, -0.0 equals 0.0, and
// complex keys are equal when both parts are. Torch groups bool, integer and floating keys
// itself; float8 keys widen exactly to float32, and complex keys pair the groups of their parts.
Groups equal_keys(const at::Tensor& keys) {
  if (keys.is_complex()) {
    const Groups real = equal_keys(at::real(keys));
    const Groups imag = equal_keys(at::imag(keys));
    // The pair's number stays below E² < 2^62 for fewer than 2^31 edges.
    return equal_keys(at::add(at::mul(real.group_of, imag.count), imag.group_of));
  }
  if (c10::isFloat8Type(keys.scalar_type())) return equal_keys(keys.to(at::kFloat));
  const auto [distinct, group_of] = at::_unique(keys, true, true);
  return {distinct.size(0), group_of};
}

}  // namespace

std::vector<at::Tensor> neighbors(at::Tensor group_keys, at::Tensor order_keys) {
  const PlainDispatch plain;
  check::neighbors_arguments(group_keys, order_keys);
  const int64_t edges = group_keys.size(0);
  const auto [groups, group_of] = equal_keys(group_keys);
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
