// The CUDA backend's host functions and kernels, compiled as host C++ over the emulated runtime.
#include "backends/cuda/launch_cuda.cu"
