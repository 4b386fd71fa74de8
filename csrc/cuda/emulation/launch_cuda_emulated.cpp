// The CUDA backend's host functions and kernels, compiled as host C++ over the emulated runtime.
#include "../launch_cuda.cu"
