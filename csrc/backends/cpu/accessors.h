// Packed accessors of the CPU layer, the same kernel arguments the CUDA kernels receive.
#pragma once

#include <ATen/core/Tensor.h>

#include "math/edge_math.h"

namespace tessvar {
namespace cpu {

template <typename T, size_t N>
Acc<T, N> acc(const at::Tensor& tensor) {
  return tensor.packed_accessor32<T, N, RestrictPtrTraits>();
}

}  // namespace cpu
}  // namespace tessvar
