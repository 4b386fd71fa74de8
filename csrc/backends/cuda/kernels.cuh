// The CUDA kernels. Each block stages what it shares, then every thread walks its items in a
// grid-stride loop. Every output element is written by one item, and every sum is formed by one
// item in a fixed order, so neither the grid size nor the order in which blocks run changes a
// bit. This file uses only the kernel language (qualifiers, thread and block indices, shared
// memory, the barrier), never the runtime API, so that it also compiles as host code under an
// emulation of that language.
#pragma once

#include <cstdint>

#include "backends/normal_equations.h"
#include "edge_terms.h"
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

// Linearises every edge around the current poses and inverse depths into its row of edge_terms
// (edge_terms.h); an edge that does not contribute gets a row of zeros, so every sum can take
// every edge of its group.
__global__ void reprojection_residuals_and_hessian(
    Acc<float, 2> poses, Acc<float, 4> patches, Acc<float, 2> intrinsics, Acc<float, 2> targets,
    Acc<float, 2> weights, Acc<int64_t, 1> src_frames, Acc<int64_t, 1> dst_frames,
    Acc<int64_t, 1> patch_ids, Acc<float, 2> edge_terms) {
  __shared__ float fx, fy, cx, cy;
  stage_camera(intrinsics, fx, fy, cx, cy);
  const Camera cam{fx, fy, cx, cy};
  const int64_t edges = src_frames.size(0);
  for (int64_t e = first_item(); e < edges; e += item_stride()) {
    EdgeTerms t;
    const bool contributes = linearize_edge(static_cast<int>(e), poses, patches, cam, targets,
                                            weights, src_frames, dst_frames, patch_ids, t);
    const auto put = [&](int column, float value) {
      edge_terms[e][column] = contributes ? value : 0.0f;
    };
    TV_UNROLL for (int a = 0; a < 2; a++) {
      TV_UNROLL for (int n = 0; n < 6; n++) {
        put(kSourceJacobian + 6 * a + n, t.Ji[a][n]);
        put(kDestinationJacobian + 6 * a + n, t.Jj[a][n]);
      }
      put(kDepthJacobian + a, t.Jz[a]);
      put(kWeight + a, t.w[a]);
      put(kResidual + a, t.r[a]);
    }
  }
}

// A sum of float terms in the order they are added: float chunks of kChunkTerms terms, the chunk
// totals added in double. Its error is a few float roundings of a chunk's magnitude whatever the
// number of terms, and its bits depend on the terms and their order alone.
constexpr int kChunkTerms = 32;
struct ChunkedSum {
  double total = 0.0;
  float chunk = 0.0f;
  int count = 0;
  __device__ void add(float term) {
    chunk += term;
    if (++count == kChunkTerms) {
      total += chunk;
      chunk = 0.0f;
      count = 0;
    }
  }
  __device__ double in_double() const { return total + chunk; }
  __device__ float value() const { return static_cast<float>(in_double()); }
};

// The edges of each group as the host sorted them once per call (ascending edge, then record):
// the records of group g are records[offsets[g]] .. records[offsets[g + 1] - 1]. A record is an
// edge times the record kinds of its grouping plus its kind.
struct Groups {
  Acc<int64_t, 1> records;
  Acc<int64_t, 1> offsets;
};

// Entry (n, m) of pose block (X, Y), X ≤ Y: Σ w·A[n]·B[m] over the records of the frame pair,
// a record being edge·4 + 2·(row role) + (column role), role 0 the source Jacobian and 1 the
// destination's.
__device__ inline float pose_block_entry(const Acc<float, 2>& edge_terms, const Groups& pairs,
                                         int64_t pair, int n, int m) {
  ChunkedSum sum;
  for (int64_t p = pairs.offsets[pair]; p < pairs.offsets[pair + 1]; p++) {
    const int64_t record = pairs.records[p];
    const int64_t e = record / 4;
    const int row = record % 4 / 2 == 0 ? kSourceJacobian : kDestinationJacobian;
    const int column = record % 2 == 0 ? kSourceJacobian : kDestinationJacobian;
    for (int a = 0; a < 2; a++)
      sum.add(edge_terms[e][kWeight + a] * edge_terms[e][row + 6 * a + n] *
              edge_terms[e][column + 6 * a + m]);
  }
  return sum.value();
}

// Σ w·A[n]·x over the records edge·2 + role of one group, x the inverse-depth Jacobian
// (`with_residual` false) or the residual.
__device__ inline float pose_column_entry(const Acc<float, 2>& edge_terms, const Groups& groups,
                                          int64_t group, int n, bool with_residual) {
  ChunkedSum sum;
  for (int64_t p = groups.offsets[group]; p < groups.offsets[group + 1]; p++) {
    const int64_t record = groups.records[p];
    const int64_t e = record / 2;
    const int role = record % 2 == 0 ? kSourceJacobian : kDestinationJacobian;
    for (int a = 0; a < 2; a++) {
      const float w = edge_terms[e][kWeight + a];
      sum.add(with_residual ? w * edge_terms[e][kResidual + a] * edge_terms[e][role + 6 * a + n]
                            : w * edge_terms[e][role + 6 * a + n] *
                                  edge_terms[e][kDepthJacobian + a]);
    }
  }
  return sum.value();
}

// The right-hand sides and the inverse-depth diagonal: item 6X + n is pose_rhs[6X + n] (groups
// by frame), item 6N + s the slot's depth_hessian[s], depth_rhs[s] and, when depth_inverse has
// entries, 1 / (depth_hessian[s] + damping), damping of length 1 or M.
__global__ void normal_equation_vectors(Acc<float, 2> edge_terms, Groups frames, Groups slots,
                                        Acc<float, 1> damping, Acc<float, 1> pose_rhs,
                                        Acc<float, 1> depth_hessian, Acc<float, 1> depth_rhs,
                                        Acc<float, 1> depth_inverse) {
  const int64_t rows = pose_rhs.size(0);
  const int64_t items = rows + depth_hessian.size(0);
  for (int64_t item = first_item(); item < items; item += item_stride()) {
    if (item < rows) {
      pose_rhs[item] = pose_column_entry(edge_terms, frames, item / 6, item % 6, true);
      continue;
    }
    const int64_t s = item - rows;
    ChunkedSum hessian, rhs;
    for (int64_t p = slots.offsets[s]; p < slots.offsets[s + 1]; p++) {
      const int64_t e = slots.records[p];
      for (int a = 0; a < 2; a++) {
        const float w = edge_terms[e][kWeight + a], Jz = edge_terms[e][kDepthJacobian + a];
        hessian.add(w * Jz * Jz);
        rhs.add(w * edge_terms[e][kResidual + a] * Jz);
      }
    }
    depth_hessian[s] = hessian.value();
    depth_rhs[s] = rhs.value();
    if (depth_inverse.size(0) > 0)
      depth_inverse[s] = 1.0f / (depth_hessian[s] + damping[damping.size(0) == 1 ? 0 : s]);
  }
}

// The pose blocks: item r·6N + c is pose_hessian[r][c]; item 36N² + r·M + s is
// pose_depth_hessian[r][s] and, when depth_inverse has entries, slot_major[s][0][r] its product
// with depth_inverse[s] and slot_major[s][1][r] itself: the elimination reads both slot by slot,
// neighbouring threads neighbouring rows. A block below the diagonal, and an entry below
// the diagonal of a diagonal block, is its mirror's sum, so pose_hessian is exactly symmetric.
__global__ void normal_equation_blocks(Acc<float, 2> edge_terms, Groups pairs,
                                       Groups frame_slots, Acc<float, 1> depth_inverse,
                                       Acc<float, 2> pose_hessian,
                                       Acc<float, 2> pose_depth_hessian,
                                       Acc<float, 3> slot_major) {
  const int64_t rows = pose_hessian.size(0), frames = rows / 6, M = pose_depth_hessian.size(1);
  const int64_t square = rows * rows;
  const int64_t items = square + rows * M;
  for (int64_t item = first_item(); item < items; item += item_stride()) {
    if (item < square) {
      const int64_t r = item / rows, c = item % rows;
      const bool upper = r / 6 < c / 6 || (r / 6 == c / 6 && r % 6 <= c % 6);
      const int64_t low = upper ? r : c, high = upper ? c : r;
      pose_hessian[r][c] = pose_block_entry(edge_terms, pairs, low / 6 * frames + high / 6,
                                            static_cast<int>(low % 6), static_cast<int>(high % 6));
      continue;
    }
    const int64_t r = (item - square) / M, s = (item - square) % M;
    const float entry = pose_column_entry(edge_terms, frame_slots, r / 6 * M + s,
                                          static_cast<int>(r % 6), false);
    pose_depth_hessian[r][s] = entry;
    if (depth_inverse.size(0) == 0) continue;
    slot_major[s][0][r] = entry * depth_inverse[s];
    slot_major[s][1][r] = entry;
  }
}

// The damped reduced pose system and its right-hand side in double, with G =
// pose_depth_hessian, Q its scaling and slot_major[s] = ((G·Q)ᵀ, Gᵀ) row s: item r·6N + c is
// reduced_hessian[r][c] = B[r][c] − Σ_s (G·Q)[r][s]·G[c][s], the pose damping added on the
// diagonal; item 36N² + r is reduced_rhs[r] = v[r] − Σ_s (G·Q)[r][s]·u[s]. The system is kept
// in double because its conditioning (about 1e6 at dense windows) would amplify a float
// rounding of it into the step. An entry below the diagonal is its mirror's, so the system is
// exactly symmetric.
__global__ void reduced_pose_system(Acc<float, 2> pose_hessian, Acc<float, 3> slot_major,
                                    Acc<float, 1> pose_rhs, Acc<float, 1> depth_rhs,
                                    Acc<double, 2> reduced_hessian, Acc<double, 1> reduced_rhs) {
  const int64_t rows = pose_hessian.size(0), M = depth_rhs.size(0), square = rows * rows;
  for (int64_t item = first_item(); item < square + rows; item += item_stride()) {
    ChunkedSum sum;
    if (item >= square) {
      const int64_t r = item - square;
      for (int64_t s = 0; s < M; s++) sum.add(slot_major[s][0][r] * depth_rhs[s]);
      reduced_rhs[r] = pose_rhs[r] - sum.in_double();
      continue;
    }
    const int64_t r = item / rows, c = item % rows;
    const int64_t low = r < c ? r : c, high = r < c ? c : r;
    for (int64_t s = 0; s < M; s++) sum.add(slot_major[s][0][low] * slot_major[s][1][high]);
    const double entry = pose_hessian[low][high] - sum.in_double();
    reduced_hessian[r][c] = r == c ? damped_diagonal(entry) : entry;
  }
}

// The inverse-depth back-substitution before its factor Q, from the pose step in double:
// depth_update[s] = u[s] − Σ_r G[r][s]·Δx[r], summed in double.
__global__ void depth_back_substitution(Acc<float, 2> pose_depth_hessian, Acc<float, 1> depth_rhs,
                                        Acc<double, 2> pose_step, Acc<float, 1> depth_update) {
  const int64_t rows = pose_depth_hessian.size(0), M = depth_rhs.size(0);
  for (int64_t s = first_item(); s < M; s += item_stride()) {
    double sum = 0.0;
    for (int64_t r = 0; r < rows; r++) sum += pose_depth_hessian[r][s] * pose_step[r][0];
    depth_update[s] = static_cast<float>(depth_rhs[s] - sum);
  }
}

// Marks every patch an edge names; the host has checked the ids.
__global__ void mark_observed_patches(Acc<int64_t, 1> patch_ids, Acc<int64_t, 1> observed) {
  const int64_t edges = patch_ids.size(0);
  for (int64_t e = first_item(); e < edges; e += item_stride()) observed[patch_ids[e]] = 1;
}

// The status of a call's iterations, on the device: status[0] is 0 while every iteration so far
// succeeded, else the first that failed, with the factorisation's status (the order of the
// leading minor that is not positive definite, 0 when it factorised) and its numbers of
// non-finite pose and inverse-depth increments in status[1..3].
constexpr int kStatusEntries = 4;
constexpr int kMaxThreadsPerBlock = 1024;

// Finishes iteration `iteration`'s increments, pose_update (N, 6) ← the pose step (6N, 1)
// rounded to float for the retraction and depth_update ← depth_inverse ∘ depth_update in place,
// counts the non-finite ones and records a failure in `status` unless an earlier iteration's is
// there. `factorisation` is null when there is no pose system. Block 0 does all of it, so the
// counts need no atomics and the kernel is correct for any grid.
__global__ void record_iteration_status(int iteration, const int* factorisation,
                                        Acc<double, 2> pose_step, Acc<float, 2> pose_update,
                                        Acc<float, 1> depth_update, Acc<float, 1> depth_inverse,
                                        int64_t* status) {
  __shared__ int64_t bad_poses[kMaxThreadsPerBlock], bad_depths[kMaxThreadsPerBlock];
  if (blockIdx.x != 0) return;
  int64_t poses = 0, depths = 0;
  const int64_t pose_entries = pose_update.size(0) * 6;
  for (int64_t i = threadIdx.x; i < pose_entries; i += blockDim.x) {
    const float xi = static_cast<float>(pose_step[i][0]);
    pose_update[i / 6][i % 6] = xi;
    poses += !Numbers<float>::finite(xi);
  }
  for (int64_t s = threadIdx.x; s < depth_update.size(0); s += blockDim.x) {
    depth_update[s] = depth_inverse[s] * depth_update[s];
    depths += !Numbers<float>::finite(depth_update[s]);
  }
  bad_poses[threadIdx.x] = poses;
  bad_depths[threadIdx.x] = depths;
  __syncthreads();
  if (threadIdx.x != 0) return;
  for (unsigned t = 1; t < blockDim.x; t++) {
    poses += bad_poses[t];
    depths += bad_depths[t];
  }
  const int unfactorised = factorisation == nullptr ? 0 : *factorisation;
  if (status[0] != 0 || (unfactorised == 0 && poses == 0 && depths == 0)) return;
  status[0] = iteration;
  status[1] = unfactorised;
  status[2] = poses;
  status[3] = depths;
}

// The retractions apply their increments unless `status` (null: none) records a failed
// iteration.
__global__ void pose_retr_kernel(int frame_begin, int frame_end, Acc<float, 2> poses,
                                 Acc<float, 2> pose_update, const int64_t* status) {
  if (status != nullptr && *status != 0) return;
  const int64_t frames = static_cast<int64_t>(frame_end) - frame_begin;
  for (int64_t k = first_item(); k < frames; k += item_stride())
    retract_pose(static_cast<int>(k), frame_begin, poses, pose_update);
}

__global__ void patch_retr_kernel(Acc<int64_t, 1> active_patches, Acc<float, 4> patches,
                                  Acc<float, 1> depth_update, const int64_t* status) {
  if (status != nullptr && *status != 0) return;
  const int64_t count = active_patches.size(0);
  for (int64_t n = first_item(); n < count; n += item_stride())
    retract_patch(static_cast<int>(n), active_patches, patches, depth_update);
}

// Backward of reproject: each edge's gradient shares, summed per frame and per patch by the host.
// 64 registers (four blocks) but on sm_120, where the code without contraction needs 72 to keep
// nothing in local memory.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1200
#define TV_REPROJECT_BACKWARD_REGISTERS 72
#else
#define TV_REPROJECT_BACKWARD_REGISTERS 64
#endif
__global__ void TV_MAX_REGISTERS(TV_REPROJECT_BACKWARD_REGISTERS)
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
