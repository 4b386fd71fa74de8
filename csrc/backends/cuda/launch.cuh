// The only CUDA runtime constructs of the module: a device guard and the kernel launch.
#pragma once

#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>

#include <cstdint>

namespace tessvar {
namespace cuda {

constexpr int kThreadsPerBlock = 256;

// Launches `kernel` over `items` work items, one thread each, in one-dimensional blocks of 256
// threads on PyTorch's current stream of `device`, the stream that the tensor library's own
// operations of the call run on, so kernels and those operations stay in order under any stream
// the caller selects. The launch status is checked at once, without waiting for the kernel: a
// device the build has no code for raises here instead of leaving the outputs unwritten. A grid
// of zero blocks is not a valid launch, so no items means no launch.
template <typename... Params, typename... Args>
void launch(const at::Device& device, int64_t items, void (*kernel)(Params...), Args... args) {
  const int64_t blocks = (items + kThreadsPerBlock - 1) / kThreadsPerBlock;
  if (blocks <= 0) return;
  const c10::cuda::CUDAGuard guard(device);
  const cudaStream_t stream = c10::cuda::getCurrentCUDAStream(device.index()).stream();
  kernel<<<static_cast<int>(blocks), kThreadsPerBlock, 0, stream>>>(args...);
  C10_CUDA_KERNEL_LAUNCH_CHECK();
}

}  // namespace cuda
}  // namespace tessvar
