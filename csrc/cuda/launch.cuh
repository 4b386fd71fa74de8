// The only CUDA runtime constructs of the module: a device guard and the kernel launch.
#pragma once

#include <c10/cuda/CUDAGuard.h>

#include <cstdint>

namespace tessvar {
namespace cuda {

constexpr int kThreadsPerBlock = 256;

// Launches `kernel` over `items` work items, one thread each, in one-dimensional blocks of 256
// threads on the default stream (stream 0) of `device`. The launch status is not queried. A grid
// of zero blocks is not a valid launch, so no items means no launch.
template <typename... Params, typename... Args>
void launch(const at::Device& device, int64_t items, void (*kernel)(Params...), Args... args) {
  const int64_t blocks = (items + kThreadsPerBlock - 1) / kThreadsPerBlock;
  if (blocks <= 0) return;
  const c10::cuda::CUDAGuard guard(device);
  kernel<<<static_cast<int>(blocks), kThreadsPerBlock, 0, 0>>>(args...);
}

}  // namespace cuda
}  // namespace tessvar
