// The part of the CUDA kernel language that tessvar's kernels use, for host C++: function
// qualifiers, block-shared variables, the thread and block indices, the block barrier and
// single-precision atomicAdd. Like nvcc's implicit runtime header, the emulated build includes
// it in every translation unit (-include), so the kernel sources compile unchanged.
#pragma once

#include <atomic>

#define __global__
#define __device__
#define __host__
// Blocks run one after another and the threads of a block on one host thread, so a variable
// that lives for the whole program is shared by exactly the threads of the running block. It
// keeps its value from the previous block: a read before the barrier sees stale data.
#define __shared__ static

struct dim3 {
  unsigned int x, y, z;
};

// Set by the block scheduler for the thread it runs; kernels read them only.
extern const dim3& threadIdx;
extern const dim3& blockIdx;
extern const dim3& blockDim;
extern const dim3& gridDim;

// Waits until every thread of the block has reached it. Raises when some threads of the block
// finish without reaching it.
void __syncthreads();

inline float atomicAdd(float* address, float value) {
  return std::atomic_ref<float>(*address).fetch_add(value, std::memory_order_relaxed);
}
