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
// At least (or, when `exact`, exactly) `count` rows; `what` says where the count comes from.
void rows(const Named& x, int64_t count, const std::string& what, bool exact);
// No two elements share memory (as in an expanded tensor): the tensor is written in place.
void writable(const Named& x);
// Every value lies in [0, limit); `what` describes the limit, e.g. "poses has 5 frames".
void index_range(const Named& x, int64_t limit, const std::string& what);

}  // namespace check
}  // namespace tessvar
