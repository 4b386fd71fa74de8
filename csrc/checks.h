// Checks made at the boundary, before anything is allocated, launched or written. They raise the
// tensor library's typed errors: TypeError for element types, ValueError for sizes and devices,
// IndexError for index ranges. Messages name the argument and the offending value.
#pragma once

#include <ATen/core/Tensor.h>

#include <initializer_list>
#include <string>

namespace tessvar {
namespace check {

struct Named {
  const char* name;
  const at::Tensor& tensor;
};

void same_device(std::initializer_list<Named> tensors);
void dtype(const Named& x, at::ScalarType type);
void one_dimensional(const Named& x);
// Shape (n, trailing...) or, with `batched`, also (1, n, trailing...); a trailing size of -1
// matches any. `documented` is the shape as the user reads it, e.g. "(F, 7) or (1, F, 7)".
void documented_shape(const Named& x, std::initializer_list<int64_t> trailing, bool batched,
                      const char* documented);
// The documented shapes of the arguments forward and reproject share: poses (F, 7) or (1, F, 7),
// patches (K, 3, P, P) or (1, K, 3, P, P), intrinsics (C, 4). Checked before the views, which
// would also take shapes that mean something else, such as poses (2, F, 7) read as 2F frames.
void camera_shapes(const at::Tensor& poses, const at::Tensor& patches,
                   const at::Tensor& intrinsics);
// At least (or, when `exact`, exactly) `count` rows; `what` says where the count comes from.
void rows(const Named& x, int64_t count, const std::string& what, bool exact);
// No two elements share memory (as in an expanded tensor): the tensor is written in place.
void writable(const Named& x);
// Every value of a one-dimensional int64 tensor lies in [0, limit); `what` describes the limit,
// e.g. "poses has 5 frames". The values are read from the storage itself, not through dispatch.
void index_range(const Named& x, int64_t limit, const std::string& what);

}  // namespace check
}  // namespace tessvar
