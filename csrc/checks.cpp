/*
 * Validates tensor arguments and raises a typed error naming the argument at the first mismatch.
 * The checks build on one another: element type and dimension have to be settled before index
 * values are read, because the range check reads int64 data along dimension 0. Shapes are compared
 * from sizes alone, while the range check needs the values, which on a GPU costs a blocking
 * transfer.
 */
#include "checks.h"

#include <ATen/MemoryOverlap.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/aminmax.h>
#include <ATen/ops/stack.h>
#include <c10/util/Exception.h>

#include <algorithm>

#include "backend.h"
#include "plain_dispatch.h"

namespace tessvar {
namespace check {

// Compares each tensor with the first, so the list must not be empty. Once all devices agree,
// asking require_backend about the first covers the rest.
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

void documented_shape(const Named& x, std::initializer_list<int64_t> trailing, bool batched,
                      const char* documented) {
  const at::IntArrayRef sizes = x.tensor.sizes();
  const size_t rank = trailing.size() + 1;
  // The extra leading dimension must be exactly 1: with trailing {7}, (1, 5, 7) fits but (2, 5, 7)
  // does not.
  const bool leading_one = batched && sizes.size() == rank + 1 && sizes[0] == 1;
  // The rank test comes first and short-circuits; without it, stepping back from the end could
  // leave the sizes of a tensor with too few dimensions.
  const bool fits = (sizes.size() == rank || leading_one) &&
                    std::equal(trailing.begin(), trailing.end(), sizes.end() - trailing.size(),
                               [](int64_t want, int64_t have) { return want < 0 || want == have; });
  TORCH_CHECK_VALUE(fits, x.name, " must have shape ", documented, ", got ", sizes);
}

void camera_shapes(const at::Tensor& poses, const at::Tensor& patches,
                   const at::Tensor& intrinsics) {
  documented_shape({"poses", poses}, {7}, true, "(F, 7) or (1, F, 7)");
  // P is taken from the last dimension and then demanded of the last two, which forces square
  // patches: (8, 3, 3, 5) gives P = 5 and fails on the 3. A 0-d tensor gets P = 0 so that the
  // shape check reports it.
  const int64_t P = patches.dim() > 0 ? patches.size(-1) : 0;
  documented_shape({"patches", patches}, {3, P, P}, true, "(K, 3, P, P) or (1, K, 3, P, P)");
  documented_shape({"intrinsics", intrinsics}, {4}, false, "(C, 4)");
}

void rows(const Named& x, int64_t count, const std::string& what, bool exact) {
  // Counts dimension 0, so a batched (1, F, 7) tensor would count as one row; pass the flattened
  // view.
  const int64_t have = x.tensor.size(0);
  TORCH_CHECK_VALUE(exact ? have == count : have >= count, x.name, " has ", have,
                    x.tensor.dim() == 1 ? " entries but " : " rows but ", what);
}

void writable(const Named& x) {
  // Only a definite overlap is refused, such as an expanded dimension with stride 0; layouts ATen
  // reports as too hard to decide pass.
  TORCH_CHECK_VALUE(at::has_internal_overlap(x.tensor) != at::MemOverlap::Yes, x.name,
                    " has elements that share memory (strides ", x.tensor.strides(),
                    ") but is updated in place; pass a copy");
}

namespace {

// Lowest and highest value of a non-empty one-dimensional int64 tensor.
std::pair<int64_t, int64_t> extremes(const at::Tensor& x) {
  if (x.is_cpu()) {
    // A plain pass over the storage, through the tensor's own strides.
    const int64_t* data = x.const_data_ptr<int64_t>();
    // Strides count elements, not bytes: in a view of every second entry, value i is data[2 * i].
    const int64_t stride = x.stride(0);
    int64_t low = data[0], high = data[0];
    for (int64_t i = 1; i < x.size(0); i++) {
      low = std::min(low, data[i * stride]);
      high = std::max(high, data[i * stride]);
    }
    return {low, high};
  }
  // On a GPU: the reduction on the device and one small transfer, never through a subclass.
  const PlainDispatch plain;
  const auto [low, high] = at::aminmax(x);
  // Stacking both results first makes this one transfer instead of two.
  const at::Tensor bounds = at::stack({low, high}).cpu();
  return {bounds.const_data_ptr<int64_t>()[0], bounds.const_data_ptr<int64_t>()[1]};
}

}  // namespace

void index_range(const Named& x, int64_t limit, const std::string& what) {
  // An empty tensor passes whatever the limit, and extremes may rely on a first element.
  if (x.tensor.numel() == 0) return;
  const auto [lowest, highest] = extremes(x.tensor);
  TORCH_CHECK_INDEX(lowest >= 0, x.name, " holds ", lowest, ", a negative index");
  // The limit is exclusive: with 5 frames, index 4 passes and 5 raises.
  TORCH_CHECK_INDEX(highest < limit, x.name, " holds ", highest, " but ", what);
}

}  // namespace check
}  // namespace tessvar
