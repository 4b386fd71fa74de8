#include "checks.h"

#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/aminmax.h>
#include <ATen/ops/stack.h>
#include <c10/util/Exception.h>

#include "backend.h"

namespace tessvar {
namespace check {

void same_device(std::initializer_list<Named> tensors) {
  const Named& first = *tensors.begin();
  for (const Named& x : tensors) {
    TORCH_CHECK_VALUE(x.tensor.device() == first.tensor.device(), x.name, " is on ",
                      x.tensor.device(), " but ", first.name, " is on ", first.tensor.device());
  }
  require_backend(first.tensor);
}

void dtype(const Named& x, at::ScalarType type) {
  TORCH_CHECK_TYPE(x.tensor.scalar_type() == type, x.name, " must hold ", type, ", got ",
                   x.tensor.scalar_type());
}

void one_dimensional(const Named& x) {
  TORCH_CHECK_VALUE(x.tensor.dim() == 1, x.name, " must be one-dimensional, got shape ",
                    x.tensor.sizes());
}

void rows(const Named& x, int64_t count, const std::string& what, bool exact) {
  const int64_t have = x.tensor.size(0);
  TORCH_CHECK_VALUE(exact ? have == count : have >= count, x.name, " has ", have,
                    x.tensor.dim() == 1 ? " entries but " : " rows but ", what);
}

void writable(const Named& x) {
  TORCH_CHECK_VALUE(at::has_internal_overlap(x.tensor) != at::MemOverlap::Yes, x.name,
                    " has elements that share memory (strides ", x.tensor.strides(),
                    ") but is updated in place; pass a copy");
}

void index_range(const Named& x, int64_t limit, const std::string& what) {
  if (x.tensor.numel() == 0) return;
  // One small transfer when the values live on a GPU.
  const auto [low, high] = at::aminmax(x.tensor);
  const at::Tensor bounds = at::stack({low, high}).cpu();
  const int64_t lowest = bounds.data_ptr<int64_t>()[0];
  const int64_t highest = bounds.data_ptr<int64_t>()[1];
  TORCH_CHECK_INDEX(lowest >= 0, x.name, " holds ", lowest, ", a negative index");
  TORCH_CHECK_INDEX(highest < limit, x.name, " holds ", highest, " but ", what);
}

}  // namespace check
}  // namespace tessvar
