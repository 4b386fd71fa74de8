// The index checks' values and the distinct patches of a call, formed on the device and read with
// one blocking transfer; the transfers of the CUDA path, counted.
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/aminmax.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/nonzero_static.h>
#include <ATen/ops/zeros.h>

#include <atomic>

#include "backends/backend.h"
#include "launches.h"

namespace tessvar {
namespace cuda {
namespace {
std::atomic<int64_t> transfers{0};
}  // namespace

at::Tensor read_on_host(const at::Tensor& values) {
  transfers++;
  return values.to(at::kCPU);
}

int64_t host_synchronizations() { return transfers; }

IndexSummary summarise_indices(const std::vector<at::Tensor>& indices, const at::Tensor& patch_ids,
                               int64_t patches) {
  std::vector<at::Tensor> values;
  for (const at::Tensor& x : indices) {
    if (x.numel() == 0) continue;
    const auto [low, high] = at::aminmax(x);
    values.push_back(low.view({1}));
    values.push_back(high.view({1}));
  }
  IndexSummary summary;
  // Ids outside [0, patches) are clamped for the count; the checks refuse them before it is used.
  if (patch_ids.defined() && patches > 0) {
    summary.observed = at::zeros({patches}, patch_ids.options());
    launch_mark_observed(patch_ids.clamp(0, patches - 1), summary.observed);
    values.push_back(summary.observed.sum().view({1}));
  }
  const at::Tensor read =
      values.empty() ? at::empty({0}, at::kLong) : read_on_host(at::cat(values));
  const int64_t* v = read.const_data_ptr<int64_t>();
  for (const at::Tensor& x : indices) {
    summary.extremes.emplace_back(x.numel() == 0 ? 0 : v[0], x.numel() == 0 ? 0 : v[1]);
    if (x.numel() > 0) v += 2;
  }
  summary.distinct = summary.observed.defined() ? *v : 0;
  return summary;
}

std::pair<at::Tensor, at::Tensor> distinct_patches(const IndexSummary& summary,
                                                   const at::Tensor& patch_ids, int64_t patches) {
  if (!summary.observed.defined())
    return {at::empty({0}, patch_ids.options()), at::empty({0}, patch_ids.options())};
  const at::Tensor slots = summary.observed.cumsum(0) - 1;
  return {at::nonzero_static(summary.observed, summary.distinct).view({-1}),
          slots.index_select(0, patch_ids)};
}

}  // namespace cuda
}  // namespace tessvar
