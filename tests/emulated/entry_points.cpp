// Test-only modules of the emulated build, in the same shared object as tessvar_emulated:
// tessvar_emulated_probe, the probe's functions over the emulated kernels, and
// tessvar_emulated_runtime, the launch shape and small kernels that check the emulation itself.
#undef TORCH_EXTENSION_NAME
#define TORCH_EXTENSION_NAME tessvar_emulated_probe
#include "../probe/probe.cpp"

#include "backends/cuda/emulation/launch_emulated.h"
#include "backends/cuda/launches.h"

namespace {

using tessvar::cuda::emulation::run_grid;

// Each thread stages base + its global index, then reads its right neighbour's in the block.
__global__ void read_neighbour_through_shared(float* out, float base, bool barrier) {
  __shared__ float staged[1024];
  const unsigned t = threadIdx.x;
  staged[t] = base + static_cast<float>(blockIdx.x * blockDim.x + t);
  if (barrier) __syncthreads();
  out[blockIdx.x * blockDim.x + t] = staged[(t + 1) % blockDim.x];
}

__global__ void add_one_from_every_thread(float* total) { atomicAdd(total, 1.0f); }

__global__ void barrier_in_thread_zero_only() {
  if (threadIdx.x == 0) __syncthreads();
}

at::Tensor neighbours_through_shared(int64_t blocks, int threads, double base, bool barrier) {
  at::Tensor out = at::full({blocks * threads}, -1.0f);
  run_grid({blocks, threads}, [&] {
    read_neighbour_through_shared(out.data_ptr<float>(), static_cast<float>(base), barrier);
  });
  return out;
}

double atomic_count(int64_t blocks, int threads) {
  float total = 0.0f;
  run_grid({blocks, threads}, [&] { add_one_from_every_thread(&total); });
  return total;
}

// The block indices in the order the blocks ran, under block-order seed `seed`.
at::Tensor blocks_in_order(int64_t blocks, int64_t seed) {
  std::vector<int64_t> ran;
  tessvar::cuda::emulation::set_block_order(static_cast<uint64_t>(seed));
  run_grid({blocks, 1}, [&] { ran.push_back(blockIdx.x); });
  tessvar::cuda::emulation::set_block_order(0);
  return at::tensor(ran);
}

void uneven_barrier(int64_t blocks, int threads) {
  run_grid({blocks, threads}, [] { barrier_in_thread_zero_only(); });
}

}  // namespace

PYBIND11_MODULE(tessvar_emulated_runtime, m) {
  m.def("set_launch_shape", &tessvar::cuda::emulation::set_launch_shape,
        "every later kernel launch runs (blocks, threads); (0, 0) restores the default");
  m.def("set_block_order", &tessvar::cuda::emulation::set_block_order,
        "blocks of every later launch run in an order shuffled by seed; 0 restores ascending");
  m.def("host_synchronizations", &tessvar::cuda::host_synchronizations,
        "blocking device-to-host transfers of the CUDA path since the module loaded");
  m.def("neighbours_through_shared", &neighbours_through_shared,
        "out[g] = what thread g read of its right neighbour's staged base + index");
  m.def("atomic_count", &atomic_count, "atomicAdd of 1 from every thread of the grid");
  m.def("blocks_in_order", &blocks_in_order, "block indices as the blocks ran under a seed");
  m.def("uneven_barrier", &uneven_barrier, "a barrier that only thread 0 of each block reaches");
}
