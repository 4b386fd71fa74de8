#include "patch_slots.h"

#include <ATen/ops/_unique.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <vector>

#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Ids per chunk of a pass over the edges: a few nanoseconds each, about 0.1 ms a chunk.
constexpr int64_t kIdGrain = 32768;

}  // namespace

std::pair<at::Tensor, at::Tensor> patch_slots(const at::Tensor& patch_ids, int64_t patches) {
  const int64_t E = patch_ids.size(0);
  // A table of all ids costs O(patches); for ids spread over far more patches than there are
  // edges, sorting the ids is cheaper.
  if (patches > 4 * E + kIdGrain) {
    auto [active, slot] = at::_unique(patch_ids, true, true);
    return {active, slot};
  }
  const auto ids = patch_ids.accessor<int64_t, 1>();
  // slot_of[id]: 1 where an edge names the id, then the id's slot.
  std::vector<int64_t> slot_of(patches, 0);
  parallel_for(0, E, kIdGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++) {
      int64_t& seen = slot_of[ids[e]];
      if (!__atomic_load_n(&seen, __ATOMIC_RELAXED)) __atomic_store_n(&seen, 1, __ATOMIC_RELAXED);
    }
  });
  std::vector<int64_t> distinct;
  for (int64_t id = 0; id < patches; id++) {
    if (!slot_of[id]) continue;
    slot_of[id] = static_cast<int64_t>(distinct.size());
    distinct.push_back(id);
  }
  const int64_t M = static_cast<int64_t>(distinct.size());
  const at::Tensor active = at::empty({M}, patch_ids.options());
  const at::Tensor slot = at::empty({E}, patch_ids.options());
  std::copy(distinct.begin(), distinct.end(), active.data_ptr<int64_t>());
  int64_t* slot_p = slot.data_ptr<int64_t>();
  parallel_for(0, E, kIdGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++) slot_p[e] = slot_of[ids[e]];
  });
  return {active, slot};
}

}  // namespace cpu
}  // namespace tessvar
