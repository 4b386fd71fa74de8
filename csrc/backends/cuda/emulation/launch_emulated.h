// The kernel launch of the emulated CUDA build: the same call as launch.cuh, but the grid runs
// on the calling host thread, block after block, before the call returns.
#pragma once

#include <c10/core/Device.h>

#include <cstdint>
#include <functional>

namespace tessvar {
namespace cuda {
namespace emulation {

// A one-dimensional grid of one-dimensional blocks.
struct LaunchShape {
  int64_t blocks;
  int threads;
};

// The shape of a launch over `items` work items: one thread per item in blocks of 256 threads,
// as on the GPU, unless a test has set another shape.
LaunchShape launch_shape(int64_t items);

// Test-only: every later launch runs `blocks` blocks of `threads` threads whatever its item
// count (0, 0 restores the default), so results can be compared across grid sizes.
void set_launch_shape(int64_t blocks, int threads);

// Test-only: blocks run in an order shuffled by `seed` (0 restores ascending order), as a device
// runs them in no fixed order.
void set_block_order(uint64_t seed);

// Runs `thread_body` once for every thread of the grid, with the thread and block indices set;
// an error raised in any thread is raised here once the block has stopped, as a launch check
// raises the launch's error.
void run_grid(const LaunchShape& shape, const std::function<void()>& thread_body);

}  // namespace emulation

// As on the GPU, no items means no launch. There is no device to select and no stream: the
// tensors are on the host, and the grid runs to completion on the calling thread, so it is
// ordered with the tensor library's operations of the call as a launch on the current stream is.
template <typename... Params, typename... Args>
void launch(const at::Device& /*device*/, int64_t items, void (*kernel)(Params...),
            Args... args) {
  if (items <= 0) return;
  emulation::run_grid(emulation::launch_shape(items), [&] { kernel(args...); });
}

}  // namespace cuda
}  // namespace tessvar
