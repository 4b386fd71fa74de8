// The distinct patch ids of the edges, for the CPU layer.
#pragma once

#include <ATen/core/Tensor.h>

#include <utility>

namespace tessvar {
namespace cpu {

// (active_patches, patch_slot) of one-dimensional int64 patch ids that lie in [0, patches): the
// ascending distinct ids, and per entry the position of its id among them, as the tensor
// library's sorted unique with inverse indices gives them.
std::pair<at::Tensor, at::Tensor> patch_slots(const at::Tensor& patch_ids, int64_t patches);

}  // namespace cpu
}  // namespace tessvar
