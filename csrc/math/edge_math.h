// Per-item bodies of the kernels, written once for the CUDA kernels and the CPU layer.
//
// Every tensor arrives as a 32-bit packed accessor, so element offsets are index·stride sums in
// 32-bit arithmetic and any strides are read correctly. Indices are read as their low 32 bits.
// The bodies validate nothing: the host functions check devices, shapes and index ranges first.
#pragma once

#include <ATen/core/TensorAccessor.h>

#include <cmath>
#include <cstdint>

#include "se3.h"
#include "se3_backward.h"

// The tensor library's packed accessors index in device code only under nvcc, so the bodies are
// device functions there and plain functions in host builds.
#if defined(__CUDACC__) || defined(TESSVAR_EMULATED_CUDA)
#define TV_BODY __device__ inline
#else
#define TV_BODY inline
#endif

// Unrolls the next loop in device code, where an array indexed by the loop variable would
// otherwise live in local memory; host compilers decide for themselves.
#if defined(__CUDACC__)
#define TV_UNROLL _Pragma("unroll")
#else
#define TV_UNROLL
#endif

namespace tessvar {

// Kernel arguments: 32-bit packed accessors over non-aliasing pointers. The tensor library
// declares its restrict traits for device compilation only; host builds get the same traits.
#if defined(__CUDACC__)
using torch::headeronly::RestrictPtrTraits;
#else
template <typename T>
struct RestrictPtrTraits {
  using PtrType = T* __restrict__;
};
#endif

template <typename T, size_t N>
using Acc = at::PackedTensorAccessor32<T, N, RestrictPtrTraits>;

// Intrinsics as kernels hold them: fx, fy, cx, cy of camera row 0.
struct Camera {
  float fx, fy, cx, cy;
};

TV_BODY Camera camera_of(const Acc<float, 2>& intrinsics) {
  return {intrinsics[0][0], intrinsics[0][1], intrinsics[0][2], intrinsics[0][3]};
}

TV_BODY void load_pose(const Acc<float, 2>& poses, int f, float* t, float* q) {
  for (int n = 0; n < 3; n++) t[n] = poses[f][n];
  for (int n = 0; n < 4; n++) q[n] = poses[f][3 + n];
}

// (tij, qij) = T_j·T_i⁻¹ of frames i and j.
TV_BODY void relative_pose(const Acc<float, 2>& poses, int i, int j, float* tij, float* qij) {
  float ti[3], qi[4], tj[3], qj[4];
  load_pose(poses, i, ti, qi);
  load_pose(poses, j, tj, qj);
  relSE3(ti, qi, tj, qj, tij, qij);
}

// Carries every sample of patch_ids[e], expressed in frame src_frames[e], into frame
// dst_frames[e] and writes its pixel position to coords[e][0..1][r][c]. No depth test.
TV_BODY void reproject_edge(int e, const Acc<float, 2>& poses, const Acc<float, 4>& patches,
                              const Camera& cam, const Acc<int64_t, 1>& src_frames,
                              const Acc<int64_t, 1>& dst_frames, const Acc<int64_t, 1>& patch_ids,
                              Acc<float, 4>& coords) {
  const int k = static_cast<int>(patch_ids[e]);
  float tij[3], qij[4];
  relative_pose(poses, static_cast<int>(src_frames[e]), static_cast<int>(dst_frames[e]), tij, qij);

  const int rows = patches.size(2);
  const int cols = patches.size(3);
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      const float X[4] = {(patches[k][0][r][c] - cam.cx) / cam.fx,
                          (patches[k][1][r][c] - cam.cy) / cam.fy, 1.0f, patches[k][2][r][c]};
      float Y[4];
      actSE3(tij, qij, X, Y);
      coords[e][0][r][c] = cam.fx * (Y[0] / Y[2]) + cam.cx;
      coords[e][1][r][c] = cam.fy * (Y[1] / Y[2]) + cam.cy;
    }
  }
}

// Backward of reproject_edge for edge e: with g = grad_coords[e], writes the edge's own share of
// the gradient with respect to the stored entries (t, q as stored, not a tangent) of its source
// and destination poses to grad_src_pose[e] and grad_dst_pose[e] (7 each), and with respect to
// x, y and the inverse depth of every sample of its patch to grad_patch[e] (3, P, P). The shares
// are summed per frame and per patch by the caller. The relative pose is differentiated as
// reproject_edge forms it: q_ij = q_j ⊗ conj(q_i), t_ij = t_j − R(q_ij)·t_i, R in the
// cross-product form of actSO3, so the gradient also holds for quaternions off the unit sphere.
TV_BODY void reproject_edge_backward(int e, const Acc<float, 2>& poses,
                                     const Acc<float, 4>& patches, const Camera& cam,
                                     const Acc<int64_t, 1>& src_frames,
                                     const Acc<int64_t, 1>& dst_frames,
                                     const Acc<int64_t, 1>& patch_ids,
                                     const Acc<float, 4>& grad_coords,
                                     Acc<float, 2>& grad_src_pose, Acc<float, 2>& grad_dst_pose,
                                     Acc<float, 4>& grad_patch) {
  const int k = static_cast<int>(patch_ids[e]);
  float tij[3], qij[4];
  relative_pose(poses, static_cast<int>(src_frames[e]), static_cast<int>(dst_frames[e]), tij, qij);
  const float qij_conj[4] = {-qij[0], -qij[1], -qij[2], qij[3]};

  // Gradients with respect to q_ij and t_ij, summed over the samples.
  float g_qij[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float g_tij[3] = {0.0f, 0.0f, 0.0f};
  const int rows = patches.size(2);
  const int cols = patches.size(3);
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      const float d = patches[k][2][r][c];
      const float X[4] = {(patches[k][0][r][c] - cam.cx) / cam.fx,
                          (patches[k][1][r][c] - cam.cy) / cam.fy, 1.0f, d};
      float Y[4];
      actSE3(tij, qij, X, Y);
      // u = fx·Y0/Y2 + cx, v = fy·Y1/Y2 + cy.
      const float gu = grad_coords[e][0][r][c], gv = grad_coords[e][1][r][c];
      const float gx = cam.fx * gu / Y[2], gy = cam.fy * gv / Y[2];
      const float gY[3] = {gx, gy, -(gx * Y[0] + gy * Y[1]) / Y[2]};
      rotation_backward(qij, X, gY, g_qij);
      float gX[3];
      actSO3(qij_conj, gY, gX);  // the rotation's transpose
      grad_patch[e][0][r][c] = gX[0] / cam.fx;
      grad_patch[e][1][r][c] = gX[1] / cam.fy;
      grad_patch[e][2][r][c] = gY[0] * tij[0] + gY[1] * tij[1] + gY[2] * tij[2];
      for (int n = 0; n < 3; n++) g_tij[n] += d * gY[n];
    }
  }

  // The frames and poses are read again rather than held in registers through the loop.
  float ti[3], qi[4], tj[3], qj[4];
  load_pose(poses, static_cast<int>(src_frames[e]), ti, qi);
  load_pose(poses, static_cast<int>(dst_frames[e]), tj, qj);
  // t_ij = t_j − R(q_ij)·t_i.
  float g_ti[3];
  actSO3(qij_conj, g_tij, g_ti);
  const float minus_g_tij[3] = {-g_tij[0], -g_tij[1], -g_tij[2]};
  rotation_backward(qij, ti, minus_g_tij, g_qij);
  // q_ij = q_j ⊗ b with b = conj(q_i).
  const float b[4] = {-qi[0], -qi[1], -qi[2], qi[3]};
  float g_qj[4], g_b[4];
  hamilton_backward(qj, b, g_qij, g_qj, g_b);
  for (int n = 0; n < 3; n++) {
    grad_src_pose[e][n] = -g_ti[n];
    grad_dst_pose[e][n] = g_tij[n];
    grad_src_pose[e][3 + n] = -g_b[n];
    grad_dst_pose[e][3 + n] = g_qj[n];
  }
  grad_src_pose[e][6] = g_b[3];
  grad_dst_pose[e][6] = g_qj[3];
}

// The operations the generic bodies need beyond arithmetic, per number type: Numbers<float> here
// (the CUDA kernels and the scalar bodies), Numbers<Lanes> in cpu/edge_lanes.h (one edge per
// lane). Each lane of a group sees exactly the float operation.
template <typename T>
struct Numbers;

template <>
struct Numbers<float> {
  using Mask = bool;
  TV_HOST_DEVICE static bool none(bool m) { return !m; }
  TV_HOST_DEVICE static float sqrt(float x) { return sqrtf(x); }
  TV_HOST_DEVICE static bool finite(float x) {
#if defined(__CUDA_ARCH__)
    return isfinite(x);
#else
    return std::isfinite(x);
#endif
  }
  // Whether x[0 .. n − 1] are all finite.
  TV_HOST_DEVICE static bool all_finite(const float* x, int n) {
    bool finite = true;
    for (int k = 0; k < n; k++) finite = finite & Numbers::finite(x[k]);
    return finite;
  }
  // ζ = 1/Z when Z > 0.2, else 0: the test and the reciprocal in double precision.
  TV_HOST_DEVICE static float clamped_reciprocal(float Z, bool& in_front) {
    in_front = static_cast<double>(Z) > 0.2;
    return in_front ? static_cast<float>(1.0 / static_cast<double>(Z)) : 0.0f;
  }
};

// One edge linearised: for component a (0 = x, 1 = y) the Jacobians of the predicted pixel with
// respect to left increments of the source pose (Ji) and destination pose (Jj), and to the inverse
// depth (Jz); the masked weight w and the residual r = target − prediction.
template <typename T>
struct EdgeLinearization {
  T Ji[2][6];
  T Jj[2][6];
  T Jz[2];
  T w[2];
  T r[2];
};
using EdgeTerms = EdgeLinearization<float>;

// The inputs of one edge's linearisation besides its frame pair and the camera: patch sample
// (1, 1) (pixel x, y, inverse depth), the target and the two weights.
template <typename T>
struct EdgeSample {
  T px, py, d;
  T target[2];
  T weight[2];
};

// Linearises one edge (or one edge per lane) of the frame pair whose relative pose is
// (tij, qij) = T_dst·T_src⁻¹. Returns whether the edge contributes: the validity mask accepts it
// and all of its residuals, weights and Jacobian entries are finite (a zero weight alone would
// still let a non-finite residual reach the right-hand sides as 0·inf). Once the mask rejects
// every edge nothing more is computed, and out is then left incomplete.
template <typename T>
TV_HOST_DEVICE inline typename Numbers<T>::Mask linearize_terms(const float* tij, const float* qij,
                                                                const Camera& cam,
                                                                const EdgeSample<T>& in,
                                                                EdgeLinearization<T>& out) {
  using N = Numbers<T>;
  const T P[4] = {(in.px - cam.cx) / cam.fx, (in.py - cam.cy) / cam.fy, T{} + 1.0f, in.d};
  T Y[4];
  actSE3(tij, qij, P, Y);
  const T X = Y[0], Yc = Y[1], Z = Y[2], W = Y[3];

  // Clamped reciprocal depth, tested and inverted in double precision.
  typename N::Mask in_front;
  const T zeta = N::clamped_reciprocal(Z, in_front);
  const T zeta2 = zeta * zeta;

  const T u = cam.fx * (X / Z) + cam.cx;
  const T v = cam.fy * (Yc / Z) + cam.cy;
  out.r[0] = in.target[0] - u;
  out.r[1] = in.target[1] - v;

  const typename N::Mask valid = (N::sqrt(out.r[0] * out.r[0] + out.r[1] * out.r[1]) < 128.0f) &
                                 in_front & (u > -64.0f) & (v > -64.0f) &
                                 (u < 2.0f * cam.cx + 64.0f) & (v < 2.0f * cam.cy + 64.0f);
  if (N::none(valid)) return valid;
  out.w[0] = in.weight[0];
  out.w[1] = in.weight[1];

  const float fx = cam.fx, fy = cam.fy;
  T* Jx = out.Jj[0];
  Jx[0] = fx * W * zeta;
  Jx[1] = T{};
  Jx[2] = -fx * X * W * zeta2;
  Jx[3] = -fx * X * Yc * zeta2;
  Jx[4] = fx * (1.0f + X * X * zeta2);
  Jx[5] = -fx * Yc * zeta;
  T* Jy = out.Jj[1];
  Jy[0] = T{};
  Jy[1] = fy * W * zeta;
  Jy[2] = -fy * Yc * W * zeta2;
  Jy[3] = -fy * (1.0f + Yc * Yc * zeta2);
  Jy[4] = fy * X * Yc * zeta2;
  Jy[5] = fy * X * zeta;
  out.Jz[0] = fx * (tij[0] * zeta - X * tij[2] * zeta2);
  out.Jz[1] = fy * (tij[1] * zeta - Yc * tij[2] * zeta2);

  // A left increment ε of T_i moves T_ij = T_j·T_i⁻¹ by Exp(−Ad(T_ij)·ε).
  for (int a = 0; a < 2; a++) {
    adjSE3(tij, qij, out.Jj[a], out.Ji[a]);
    for (int n = 0; n < 6; n++) out.Ji[a][n] = -out.Ji[a][n];
  }
  // Bitwise and, not &&: no branch.
  return valid & N::all_finite(&out.Ji[0][0], static_cast<int>(sizeof(out) / sizeof(T)));
}

// Linearises edge e around the current poses and inverse depth of patch sample (1, 1); returns
// whether it contributes (linearize_terms).
TV_BODY bool linearize_edge(int e, const Acc<float, 2>& poses, const Acc<float, 4>& patches,
                              const Camera& cam, const Acc<float, 2>& targets,
                              const Acc<float, 2>& weights, const Acc<int64_t, 1>& src_frames,
                              const Acc<int64_t, 1>& dst_frames, const Acc<int64_t, 1>& patch_ids,
                              EdgeTerms& out) {
  const int k = static_cast<int>(patch_ids[e]);
  float tij[3], qij[4];
  relative_pose(poses, static_cast<int>(src_frames[e]), static_cast<int>(dst_frames[e]), tij, qij);
  const EdgeSample<float> in{patches[k][0][1][1], patches[k][1][1][1], patches[k][2][1][1],
                             {targets[e][0], targets[e][1]}, {weights[e][0], weights[e][1]}};
  return linearize_terms(tij, qij, cam, in, out);
}

// Adds w·a[n]·b[c] to block[row + n][col + c] for n, c = 0..5, row by row.
template <typename Add>
TV_BODY void add_block(Acc<float, 2>& block, int row, int col, float w, const float* a,
                       const float* b, Add add) {
  for (int n = 0; n < 6; n++)
    for (int c = 0; c < 6; c++) add(block[row + n][col + c], w * a[n] * b[c]);
}

// Adds one linearised edge into the normal equations: JᵀWJ into pose_hessian (6N × 6N, both
// triangles), pose_depth_hessian (6N × M, column s) and depth_hessian (M), JᵀWr into pose_rhs and
// depth_rhs, the x component first. I and J are the frames' offsets from frame_begin; a negative
// offset is a fixed frame and has no rows. `add(accessor_element, value)` performs one addition
// (atomic on the GPU). The four pose blocks are added one after another, which keeps fewer values
// live than entry by entry; when I = J they are one block, and each of its entries still receives
// its four terms in the order ii, jj, ij, ji.
template <typename Add>
TV_BODY void accumulate_edge(const EdgeTerms& t, int I, int J, int s,
                               Acc<float, 2>& pose_hessian, Acc<float, 2>& pose_depth_hessian,
                               Acc<float, 1>& depth_hessian, Acc<float, 1>& pose_rhs,
                               Acc<float, 1>& depth_rhs, Add add) {
  TV_UNROLL for (int a = 0; a < 2; a++) {
    const float w = t.w[a], r = t.r[a], Jz = t.Jz[a];
    const float* Ji = t.Ji[a];
    const float* Jj = t.Jj[a];
    if (I >= 0) add_block(pose_hessian, 6 * I, 6 * I, w, Ji, Ji, add);
    if (J >= 0) add_block(pose_hessian, 6 * J, 6 * J, w, Jj, Jj, add);
    if (I >= 0 && J >= 0) {
      add_block(pose_hessian, 6 * I, 6 * J, w, Ji, Jj, add);
      add_block(pose_hessian, 6 * J, 6 * I, w, Jj, Ji, add);
    }
    for (int n = 0; n < 6; n++) {
      if (I >= 0) {
        add(pose_depth_hessian[6 * I + n][s], w * Ji[n] * Jz);
        add(pose_rhs[6 * I + n], w * r * Ji[n]);
      }
      if (J >= 0) {
        add(pose_depth_hessian[6 * J + n][s], w * Jj[n] * Jz);
        add(pose_rhs[6 * J + n], w * r * Jj[n]);
      }
    }
    add(depth_hessian[s], w * Jz * Jz);
    add(depth_rhs[s], w * r * Jz);
  }
}

// Pose of frame frame_begin + k ← Exp(pose_update[k])·pose; all seven values read first.
TV_BODY void retract_pose(int k, int frame_begin, Acc<float, 2>& poses,
                            const Acc<float, 2>& pose_update) {
  const int f = frame_begin + k;
  float t[3], q[4], xi[6], t1[3], q1[4];
  load_pose(poses, f, t, q);
  for (int n = 0; n < 6; n++) xi[n] = pose_update[k][n];
  retrSE3(xi, t, q, t1, q1);
  for (int n = 0; n < 3; n++) poses[f][n] = t1[n];
  for (int n = 0; n < 4; n++) poses[f][3 + n] = q1[n];
}

// Inverse depth of patch active_patches[n] ← sample (0, 0) + depth_update[n], reset to 1 above 20,
// floored at 1e-4 (a NaN becomes 1e-4), written to every sample of the patch.
TV_BODY void retract_patch(int n, const Acc<int64_t, 1>& active_patches,
                             Acc<float, 4>& patches, const Acc<float, 1>& depth_update) {
  const int k = static_cast<int>(active_patches[n]);
  float d = patches[k][2][0][0] + depth_update[n];
  if (d > 20.0f) d = 1.0f;
  d = static_cast<float>(fmax(static_cast<double>(d), 1e-4));
  const int rows = patches.size(2);
  const int cols = patches.size(3);
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) patches[k][2][r][c] = d;
}

}  // namespace tessvar
