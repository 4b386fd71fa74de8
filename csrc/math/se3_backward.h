// Vector-Jacobian products of the geometry in se3.h, for gradients with respect to the stored
// quaternion entries (x, y, z, w). They differentiate the formulas exactly as se3.h evaluates them,
// so they hold for quaternions of any length.
#pragma once

#include "se3.h"

namespace tessvar {

// g_q += ∂(gY·actSO3(q, X))/∂q, with actSO3(q, X) = (1 − 2|v|²)·X + 2·v·(v·X) + 2·w·(v × X).
TV_INLINE void rotation_backward(const float* q, const float* X, const float* gY, float* g_q) {
  const float v_X = q[0] * X[0] + q[1] * X[1] + q[2] * X[2];
  const float g_X = gY[0] * X[0] + gY[1] * X[1] + gY[2] * X[2];
  const float g_v = gY[0] * q[0] + gY[1] * q[1] + gY[2] * q[2];
  const float vxX[3] = {q[1] * X[2] - q[2] * X[1], q[2] * X[0] - q[0] * X[2],
                        q[0] * X[1] - q[1] * X[0]};
  const float Xxg[3] = {X[1] * gY[2] - X[2] * gY[1], X[2] * gY[0] - X[0] * gY[2],
                        X[0] * gY[1] - X[1] * gY[0]};
  for (int n = 0; n < 3; n++)
    g_q[n] += -4.0f * g_X * q[n] + 2.0f * v_X * gY[n] + 2.0f * g_v * X[n] + 2.0f * q[3] * Xxg[n];
  g_q[3] += 2.0f * (gY[0] * vxX[0] + gY[1] * vxX[1] + gY[2] * vxX[2]);
}

// Gradients of g·(a ⊗ b) with respect to a and b, for the Hamilton product
// a ⊗ b = (a_w·b_v + b_w·a_v + a_v × b_v, a_w·b_w − a_v·b_v).
TV_INLINE void hamilton_backward(const float* a, const float* b, const float* g, float* g_a,
                                 float* g_b) {
  const float bxg[3] = {b[1] * g[2] - b[2] * g[1], b[2] * g[0] - b[0] * g[2],
                        b[0] * g[1] - b[1] * g[0]};
  const float gxa[3] = {g[1] * a[2] - g[2] * a[1], g[2] * a[0] - g[0] * a[2],
                        g[0] * a[1] - g[1] * a[0]};
  for (int n = 0; n < 3; n++) {
    g_a[n] = -g[3] * b[n] + b[3] * g[n] + bxg[n];
    g_b[n] = -g[3] * a[n] + a[3] * g[n] + gxa[n];
  }
  g_a[3] = g[3] * b[3] + g[0] * b[0] + g[1] * b[1] + g[2] * b[2];
  g_b[3] = g[3] * a[3] + g[0] * a[0] + g[1] * a[1] + g[2] * a[2];
}

}  // namespace tessvar
