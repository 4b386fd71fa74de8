// Rigid-body geometry shared by every kernel, on the host and on the device.
//
// Conventions:
//   pose T = (t, q): p_cam = R(q)·p_world + t, quaternion stored (x, y, z, w), Hamilton products;
//   the inverse rotation is the conjugate, never divided by the norm, and nothing is renormalised;
//   tangent ξ = (τx, τy, τz, φx, φy, φz): translation first, rotation (axis·angle) second;
//   increments act on the left: T ← Exp(ξ)·T.
// All arithmetic is single precision, except the two small-angle comparisons and the Taylor
// coefficients of expSO3, which are evaluated in double precision.
#pragma once

#include <cmath>

#if defined(__CUDACC__) || defined(TESSVAR_EMULATED_CUDA)
#define TV_HOST_DEVICE __host__ __device__
#else
#define TV_HOST_DEVICE
#endif

#define TV_INLINE TV_HOST_DEVICE inline

#if defined(__CUDACC__)
#include "device_trig.h"
#endif

namespace tessvar {

// Accurate single-precision sine and cosine of x: on the device the CUDA library's operations
// with the reduction in registers, done once for both (device_trig.h); on the host the C
// library's sinf and cosf.
TV_INLINE void sinCosSingle(float x, float* sine, float* cosine) {
#if defined(__CUDA_ARCH__)
  device_trig::deviceSinCosf(x, sine, cosine);
#else
  *sine = sinf(x);
  *cosine = cosf(x);
#endif
}

// b ← a × b, every component computed from the incoming b.
TV_INLINE void crossInplace(const float* a, float* b) {
  const float x = a[1] * b[2] - a[2] * b[1];
  const float y = a[2] * b[0] - a[0] * b[2];
  const float z = a[0] * b[1] - a[1] * b[0];
  b[0] = x;
  b[1] = y;
  b[2] = z;
}

// Y = R(q)·X in cross-product form: u = 2·(q_v × X), Y = X + w·u + q_v × u.
// The point functions are generic over the point's number type T: a float, or a group of lanes
// that holds one point per lane (the CPU layer), each lane computed with the float operations.
template <typename T>
TV_INLINE void actSO3(const float* q, const T* X, T* Y) {
  const T uv0 = 2.0f * (q[1] * X[2] - q[2] * X[1]);
  const T uv1 = 2.0f * (q[2] * X[0] - q[0] * X[2]);
  const T uv2 = 2.0f * (q[0] * X[1] - q[1] * X[0]);
  Y[0] = X[0] + q[3] * uv0 + (q[1] * uv2 - q[2] * uv1);
  Y[1] = X[1] + q[3] * uv1 + (q[2] * uv0 - q[0] * uv2);
  Y[2] = X[2] + q[3] * uv2 + (q[0] * uv1 - q[1] * uv0);
}

// Homogeneous point X = (X0, X1, X2, X3): Y = (R(q)·X_{0..2} + X3·t, X3).
template <typename T>
TV_INLINE void actSE3(const float* t, const float* q, const T* X, T* Y) {
  actSO3(q, X, Y);
  Y[0] += X[3] * t[0];
  Y[1] += X[3] * t[1];
  Y[2] += X[3] * t[2];
  Y[3] = X[3];
}

// Y = Ad(T)ᵀ·X for T = (t, q): (Rᵀ·X_τ, Rᵀ·X_φ + Rᵀ·(X_τ × t)).
// Carries a Jacobian row taken with respect to T's left increment to the left increment of
// whatever T is composed onto.
template <typename T>
TV_INLINE void adjSE3(const float* t, const float* q, const T* X, T* Y) {
  const float qinv[4] = {-q[0], -q[1], -q[2], q[3]};
  actSO3(qinv, &X[0], &Y[0]);
  actSO3(qinv, &X[3], &Y[3]);
  // u = X_τ × t, the operations of crossInplace(X_τ, u = t).
  const T u[3] = {X[1] * t[2] - X[2] * t[1], X[2] * t[0] - X[0] * t[2],
                  X[0] * t[1] - X[1] * t[0]};
  T v[3];
  actSO3(qinv, u, v);
  Y[3] += v[0];
  Y[4] += v[1];
  Y[5] += v[2];
}

// T_ij = T_j·T_i⁻¹: maps coordinates of camera i into coordinates of camera j.
TV_INLINE void relSE3(const float* ti, const float* qi, const float* tj, const float* qj,
                      float* tij, float* qij) {
  qij[0] = qi[3] * qj[0] - qi[0] * qj[3] - qi[2] * qj[1] + qi[1] * qj[2];
  qij[1] = qi[3] * qj[1] - qi[1] * qj[3] - qi[0] * qj[2] + qi[2] * qj[0];
  qij[2] = qi[3] * qj[2] - qi[2] * qj[3] - qi[1] * qj[0] + qi[0] * qj[1];
  qij[3] = qi[3] * qj[3] + qi[0] * qj[0] + qi[1] * qj[1] + qi[2] * qj[2];
  actSO3(qij, ti, tij);
  tij[0] = tj[0] - tij[0];
  tij[1] = tj[1] - tij[1];
  tij[2] = tj[2] - tij[2];
}

// q = Exp(φ). The series branch switches on θ² < 1e-8, compared in double precision.
TV_INLINE void expSO3(const float* phi, float* q) {
  const float theta_sq = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
  const float theta = sqrtf(theta_sq);
  float imag, real;
  if (static_cast<double>(theta_sq) < 1e-8) {
    const double t2 = theta_sq;
    const double t4 = static_cast<double>(theta_sq * theta_sq);
    imag = static_cast<float>(0.5 - t2 / 48.0 + t4 / 3840.0);
    real = static_cast<float>(1.0 - t2 / 8.0 + t4 / 384.0);
  } else {
    float sine;
    sinCosSingle(0.5f * theta, &sine, &real);
    imag = sine / theta;
  }
  q[0] = imag * phi[0];
  q[1] = imag * phi[1];
  q[2] = imag * phi[2];
  q[3] = real;
}

// (t, q) = Exp(ξ): t = V·τ with V = I + A·[φ]× + B·[φ]×², and t = τ when θ ≤ 1e-4
// (compared in double precision; a NaN θ takes this branch).
TV_INLINE void expSE3(const float* xi, float* t, float* q) {
  const float* tau = &xi[0];
  const float* phi = &xi[3];
  expSO3(phi, q);
  t[0] = tau[0];
  t[1] = tau[1];
  t[2] = tau[2];

  const float theta_sq = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
  const float theta = sqrtf(theta_sq);
  if (static_cast<double>(theta) > 1e-4) {
    float sine, cosine;
    sinCosSingle(theta, &sine, &cosine);
    const float a = (1.0f - cosine) / theta_sq;
    const float b = (theta - sine) / (theta * theta_sq);
    float c[3] = {tau[0], tau[1], tau[2]};
    crossInplace(phi, c);
    t[0] += a * c[0];
    t[1] += a * c[1];
    t[2] += a * c[2];
    crossInplace(phi, c);
    t[0] += b * c[0];
    t[1] += b * c[1];
    t[2] += b * c[2];
  }
}

// (t1, q1) = Exp(ξ)·(t, q), composed on the left; the quaternion is not renormalised.
TV_INLINE void retrSE3(const float* xi, const float* t, const float* q, float* t1, float* q1) {
  float dt[3], dq[4];
  expSE3(xi, dt, dq);
  q1[0] = dq[3] * q[0] + dq[0] * q[3] + dq[1] * q[2] - dq[2] * q[1];
  q1[1] = dq[3] * q[1] - dq[0] * q[2] + dq[1] * q[3] + dq[2] * q[0];
  q1[2] = dq[3] * q[2] + dq[0] * q[1] - dq[1] * q[0] + dq[2] * q[3];
  q1[3] = dq[3] * q[3] - dq[0] * q[0] - dq[1] * q[1] - dq[2] * q[2];
  actSO3(dq, t, t1);
  t1[0] += dt[0];
  t1[1] += dt[1];
  t1[2] += dt[2];
}

}  // namespace tessvar
