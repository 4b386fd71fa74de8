// The CUDA kernels. Each block stages what it shares, then every thread walks its items in a
// grid-stride loop, so results do not depend on the grid size. This file uses only the kernel
// language (qualifiers, thread and block indices, shared memory, the barrier, atomicAdd), never
// the runtime API, so that it also compiles as host code under an emulation of that language.
#pragma once

#include <cstdint>

#include "math/edge_math.h"

namespace tessvar {
namespace cuda {

// Caps a kernel's registers per thread without limiting its block size. The compiler then aims
// at the cap rather than below it, so only a kernel whose body it would otherwise allocate above
// its budget gets one (the resource report of the build shows each kernel against its budget).
// Compilers before nvcc 12.4 have no such cap and allocate freely.
#if defined(__CUDACC__) && \
    (__CUDACC_VER_MAJOR__ > 12 || (__CUDACC_VER_MAJOR__ == 12 && __CUDACC_VER_MINOR__ >= 4))
#define TV_MAX_REGISTERS(count) __maxnreg__(count)
#else
#define TV_MAX_REGISTERS(count)
#endif

// First item of this thread and the distance to its next item.
__device__ inline int64_t first_item() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}
__device__ inline int64_t item_stride() {
  return static_cast<int64_t>(blockDim.x) * gridDim.x;
}

// Thread 0 copies camera row 0 into the block's shared values; every thread of the block then
// waits at the barrier, before any item test, so blocks without items pass it too.
__device__ inline void stage_camera(const Acc<float, 2>& intrinsics, float& fx, float& fy,
                                    float& cx, float& cy) {
  if (threadIdx.x == 0) {
    fx = intrinsics[0][0];
    fy = intrinsics[0][1];
    cx = intrinsics[0][2];
    cy = intrinsics[0][3];
  }
  __syncthreads();
}

struct AtomicAdd {
  __device__ void operator()(float& entry, float value) const { atomicAdd(&entry, value); }
};

__global__ void reproject(Acc<float, 2> poses, Acc<float, 4> patches, Acc<float, 2> intrinsics,
                          Acc<int64_t, 1> src_frames, Acc<int64_t, 1> dst_frames,
                          Acc<int64_t, 1> patch_ids, Acc<float, 4> coords) {
  __shared__ float fx, fy, cx, cy;
  stage_camera(intrinsics, fx, fy, cx, cy);
  const Camera cam{fx, fy, cx, cy};
  const int64_t edges = src_frames.size(0);
  for (int64_t e = first_item(); e < edges; e += item_stride())
    reproject_edge(static_cast<int>(e), poses, patches, cam, src_frames, dst_frames, patch_ids,
                   coords);
}

__global__ void reprojection_residuals_and_hessian(
    Acc<float, 2> poses, Acc<float, 4> patches, Acc<float, 2> intrinsics, Acc<float, 2> targets,
    Acc<float, 2> weights, Acc<int64_t, 1> src_frames, Acc<int64_t, 1> dst_frames,
    Acc<int64_t, 1> patch_ids, Acc<int64_t, 1> patch_slot, Acc<float, 2> pose_hessian,
    Acc<float, 2> pose_depth_hessian, Acc<float, 1> depth_hessian, Acc<float, 1> pose_rhs,
    Acc<float, 1> depth_rhs, int frame_begin) {
  __shared__ float fx, fy, cx, cy;
  stage_camera(intrinsics, fx, fy, cx, cy);
  const Camera cam{fx, fy, cx, cy};
  const int64_t edges = src_frames.size(0);
  for (int64_t e = first_item(); e < edges; e += item_stride()) {
    EdgeTerms terms;
    if (!linearize_edge(static_cast<int>(e), poses, patches, cam, targets, weights, src_frames,
                        dst_frames, patch_ids, terms))
      continue;
    const int I = static_cast<int>(src_frames[e]) - frame_begin;
    const int J = static_cast<int>(dst_frames[e]) - frame_begin;
    const int s = static_cast<int>(patch_slot[e]);
    accumulate_edge(terms, I, J, s, pose_hessian, pose_depth_hessian, depth_hessian, pose_rhs,
                    depth_rhs, AtomicAdd{});
  }
}

__global__ void pose_retr_kernel(int frame_begin, int frame_end, Acc<float, 2> poses,
                                 Acc<float, 2> pose_update) {
  const int64_t frames = static_cast<int64_t>(frame_end) - frame_begin;
  for (int64_t k = first_item(); k < frames; k += item_stride())
    retract_pose(static_cast<int>(k), frame_begin, poses, pose_update);
}

__global__ void patch_retr_kernel(Acc<int64_t, 1> active_patches, Acc<float, 4> patches,
                                  Acc<float, 1> depth_update) {
  const int64_t count = active_patches.size(0);
  for (int64_t n = first_item(); n < count; n += item_stride())
    retract_patch(static_cast<int>(n), active_patches, patches, depth_update);
}

// Backward of reproject: each edge's gradient shares, summed per frame and per patch by the host.
__global__ void TV_MAX_REGISTERS(64)
    reproject_backward(Acc<float, 2> poses, Acc<float, 4> patches, Acc<float, 2> intrinsics,
                       Acc<int64_t, 1> src_frames, Acc<int64_t, 1> dst_frames,
                       Acc<int64_t, 1> patch_ids, Acc<float, 4> grad_coords,
                       Acc<float, 2> grad_src_pose, Acc<float, 2> grad_dst_pose,
                       Acc<float, 4> grad_patch) {
  __shared__ float fx, fy, cx, cy;
  stage_camera(intrinsics, fx, fy, cx, cy);
  const Camera cam{fx, fy, cx, cy};
  const int64_t edges = src_frames.size(0);
  for (int64_t e = first_item(); e < edges; e += item_stride())
    reproject_edge_backward(static_cast<int>(e), poses, patches, cam, src_frames, dst_frames,
                            patch_ids, grad_coords, grad_src_pose, grad_dst_pose, grad_patch);
}

}  // namespace cuda
}  // namespace tessvar
