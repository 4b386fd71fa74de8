#include "patch_slots.h"

#include <ATen/ops/_unique.h>
#include <ATen/ops/empty.h>

#include <algorithm>
#include <vector>

#include "counting_sort.h"
#include "parallel.h"

namespace tessvar {
namespace cpu {
namespace {

// Edges per chunk of a pass over the edges' ids (a random access into the table each, a few
// nanoseconds), and table entries per chunk of a pass over the table (about a nanosecond each):
// some tens of microseconds a chunk, well above what a hand-over to a running worker costs.
constexpr int64_t kIdGrain = 16384;
constexpr int64_t kTableGrain = 65536;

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
  // Slots in id order: chunks of the table count their ids, then number them from their offset.
  const int64_t chunks = std::max<int64_t>(1, patches / kTableGrain);
  const std::vector<int64_t> bounds = even_bounds(patches, chunks);
  std::vector<int64_t> first_slot(chunks + 1, 0);
  for_each_chunk(chunks, [&](int64_t c) {
    int64_t seen = 0;
    for (int64_t id = bounds[c]; id < bounds[c + 1]; id++) seen += slot_of[id];
    first_slot[c + 1] = seen;
  });
  for (int64_t c = 0; c < chunks; c++) first_slot[c + 1] += first_slot[c];
  const int64_t M = first_slot[chunks];
  const at::Tensor active = at::empty({M}, patch_ids.options());
  int64_t* active_p = active.data_ptr<int64_t>();
  for_each_chunk(chunks, [&](int64_t c) {
    int64_t next = first_slot[c];
    for (int64_t id = bounds[c]; id < bounds[c + 1]; id++) {
      if (!slot_of[id]) continue;
      active_p[next] = id;
      slot_of[id] = next++;
    }
  });
  const at::Tensor slot = at::empty({E}, patch_ids.options());
  int64_t* slot_p = slot.data_ptr<int64_t>();
  parallel_for(0, E, kIdGrain, [&](int64_t first, int64_t last) {
    for (int64_t e = first; e < last; e++) slot_p[e] = slot_of[ids[e]];
  });
  return {active, slot};
}

}  // namespace cpu
}  // namespace tessvar
