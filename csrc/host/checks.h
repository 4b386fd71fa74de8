// Checks made at the boundary, before anything is allocated, launched or written. They raise the
// tensor library's typed errors: TypeError for element types, ValueError for sizes and devices,
// IndexError for index ranges. Messages name the argument and the offending value.
#pragma once

#include <ATen/core/Tensor.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "backends/backend.h"

namespace tessvar {
namespace check {

struct Named {
  const char* name;
  const at::Tensor& tensor;
};

// Every argument is a tensor (torch.ops passes None as an undefined one).
void defined(std::initializer_list<Named> tensors);
void same_device(std::initializer_list<Named> tensors);
void dtype(const Named& x, at::ScalarType type);
void one_dimensional(const Named& x);
// The operators' integer arguments are 64 bits wide; the host functions take 32.
int int32(const char* name, int64_t value);
// Shape (n, trailing...) or, with `batched`, also (1, n, trailing...); a trailing size of -1
// matches any. `documented` is the shape as the user reads it, e.g. "(F, 7) or (1, F, 7)".
void documented_shape(const Named& x, std::initializer_list<int64_t> trailing, bool batched,
                      const char* documented);
// At least (or, when `exact`, exactly) `count` rows; `what` says where the count comes from.
void rows(const Named& x, int64_t count, const std::string& what, bool exact);
// No two elements share memory (as in an expanded tensor, or rows laid over each other): the
// tensor is written in place. Decided exactly, after countable and addressable, which bound the
// work.
void writable(const Named& x);
// Neither PyTorch's negative nor its conjugate bit is set: the tensor is written in place, and
// the kernels write the stored values.
void plain_bits(const Named& x);
// The written tensor does not share memory with `other`, which the call reads (or also writes),
// whether through one storage or two over the same bytes.
void apart(const Named& written, const Named& other);

// The kernels address elements with 32-bit offsets: a tensor handed to them has fewer than
// 2^31 - 1 elements, and a written one has every element within 2^31 - 1 elements of its first.
void countable(const Named& x);
void addressable(const Named& x);
// A read-only tensor as the kernels can address it: itself, or a compact copy when its elements
// lie further apart.
at::Tensor addressable_copy(const at::Tensor& x);

// Every value of each one-dimensional int64 tensor lies in [0, limit); `what` describes the limit,
// e.g. "poses has 5 frames". The values are read from the storage itself, not through dispatch,
// on a GPU with one blocking transfer for all of them, which also carries the distinct count of
// `patch_ids` when that is defined (summarise_indices); the summary is returned once they pass.
struct IndexLimit {
  Named x;
  int64_t limit;
  std::string what;
};
IndexSummary index_ranges(std::initializer_list<IndexLimit> ranges, const at::Tensor& patch_ids,
                          int64_t patches);

// All that the arguments' devices, element types, sizes and strides decide, in the order the
// host functions and the meta kernels check it; what needs the index values is left to the host
// functions. For fake tensors with symbolic sizes (torch.compile's dynamic shapes) the checks
// that read sizes or strides are left to the real kernels, and so is the window when a meta
// kernel does not know both of its bounds (symbolic integers).
void forward_arguments(const at::Tensor& poses, const at::Tensor& patches,
                       const at::Tensor& intrinsics, const at::Tensor& targets,
                       const at::Tensor& weights, const at::Tensor& damping,
                       const at::Tensor& src_frames, const at::Tensor& dst_frames,
                       const at::Tensor& patch_ids, std::optional<int> frame_begin,
                       std::optional<int> frame_end);
void reproject_arguments(const at::Tensor& poses, const at::Tensor& patches,
                         const at::Tensor& intrinsics, const at::Tensor& src_frames,
                         const at::Tensor& dst_frames, const at::Tensor& patch_ids);
// grad_coords of reproject's backward, after reproject_arguments.
void coords_gradient(const at::Tensor& grad_coords, const at::Tensor& poses,
                     const at::Tensor& patches, const at::Tensor& src_frames);
void neighbors_arguments(const at::Tensor& group_keys, const at::Tensor& order_keys);

// Once every check has passed: the version counters of the tensors forward updates advance, as
// after PyTorch's own in-place operations, so that they have moved on whenever the tensors may
// have changed. For an inference tensor outside inference mode this raises PyTorch's own error,
// still before anything is written.
void advance_versions(const at::Tensor& poses, const at::Tensor& patches);

}  // namespace check
}  // namespace tessvar
