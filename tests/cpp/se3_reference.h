// Independent double-precision reference for the tests of csrc/math/se3.h.
//
// Everything here is built from 3x3 and 6x6 matrices in double precision -- quaternion to
// matrix in the classic expanded form, Rodrigues' formula for Exp on SO3, the closed-form V
// matrix for Exp on SE3 -- so that it shares no code and no evaluation order with se3.h.
// It also holds the seeded random generator and the bit-level helpers the tests use.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace se3ref {

using V3 = std::array<double, 3>;
using V6 = std::array<double, 6>;
using M3 = std::array<V3, 3>;
using M6 = std::array<V6, 6>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kEps = std::numeric_limits<float>::epsilon();  // 2^-23, one ulp at 1.0f

inline std::uint32_t bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline V3 v3(const float* p) { return {p[0], p[1], p[2]}; }
inline double norm(const V3& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }
inline double norm4(const float* q) {
  return std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] +
                   double(q[3]) * q[3]);
}
inline V3 add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V3 scale(double s, const V3& a) { return {s * a[0], s * a[1], s * a[2]}; }
inline V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline M3 identity3() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }
inline M3 hat(const V3& a) { return {{{0, -a[2], a[1]}, {a[2], 0, -a[0]}, {-a[1], a[0], 0}}}; }
inline M3 mul(const M3& A, const M3& B) {
  M3 C{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) C[i][j] += A[i][k] * B[k][j];
  return C;
}
inline V3 mul(const M3& A, const V3& x) {
  V3 y{};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) y[i] += A[i][k] * x[k];
  return y;
}
inline M3 transpose(const M3& A) {
  M3 T{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) T[i][j] = A[j][i];
  return T;
}
inline M3 lin(double a, const M3& A, double b, const M3& B) {
  M3 C{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) C[i][j] = a * A[i][j] + b * B[i][j];
  return C;
}

// Classic rotation matrix of a unit quaternion (x, y, z, w), real part last.
inline M3 quatToMatrix(double x, double y, double z, double w) {
  return {{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
           {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
           {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}
inline M3 quatToMatrix(const float* q) { return quatToMatrix(q[0], q[1], q[2], q[3]); }

// Rodrigues: Exp(phi) = I + sin(th)/th [phi]x + (1 - cos th)/th^2 [phi]x^2.
inline M3 rodrigues(const V3& phi) {
  const double th = norm(phi);
  const M3 K = hat(phi);
  if (th == 0) return identity3();
  return lin(1, lin(1, identity3(), std::sin(th) / th, K), (1 - std::cos(th)) / (th * th),
             mul(K, K));
}

// The exact unit quaternion Exp(phi) = (sin(th/2) phi/th, cos(th/2)), no small-angle series.
inline std::array<double, 4> expQuat(const V3& phi) {
  const double th = norm(phi);
  const double s = th == 0 ? 0.5 : std::sin(0.5 * th) / th;
  return {s * phi[0], s * phi[1], s * phi[2], std::cos(0.5 * th)};
}

// V = I + (1 - cos th)/th^2 [phi]x + (th - sin th)/th^3 [phi]x^2, so that Exp(xi) = (V tau, R).
inline M3 expV(const V3& phi) {
  const double th = norm(phi);
  if (th == 0) return identity3();
  const M3 K = hat(phi);
  return lin(1, lin(1, identity3(), (1 - std::cos(th)) / (th * th), K),
             (th - std::sin(th)) / (th * th * th), mul(K, K));
}

// Pose as a matrix pair: p_cam = R p + t.
struct Pose {
  M3 R;
  V3 t;
};
// The rotation of a float quaternion normalised in double first, so that the reference pose is
// an exact rotation (a float "unit" quaternion is unit only to ~1e-7).
inline M3 rotationOf(const float* q) {
  const double n = norm4(q);
  return quatToMatrix(q[0] / n, q[1] / n, q[2] / n, q[3] / n);
}
inline Pose pose(const float* t, const float* q) { return {rotationOf(q), v3(t)}; }
inline Pose compose(const Pose& a, const Pose& b) { return {mul(a.R, b.R), add(mul(a.R, b.t), a.t)}; }
inline Pose inverse(const Pose& a) {
  const M3 Rt = transpose(a.R);
  return {Rt, scale(-1, mul(Rt, a.t))};
}
inline Pose expSE3(const V6& xi) {
  const V3 tau{xi[0], xi[1], xi[2]}, phi{xi[3], xi[4], xi[5]};
  return {rodrigues(phi), mul(expV(phi), tau)};
}

// Ad(T) = [[R, [t]x R], [0, R]] for the order (tau, phi).
inline M6 adjoint(const Pose& T) {
  M6 A{};
  const M3 tR = mul(hat(T.t), T.R);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      A[i][j] = T.R[i][j];
      A[i][j + 3] = tR[i][j];
      A[i + 3][j + 3] = T.R[i][j];
    }
  return A;
}
inline V6 mul(const M6& A, const V6& x) {
  V6 y{};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) y[i] += A[i][k] * x[k];
  return y;
}
inline V6 mulTransposed(const M6& A, const V6& x) {
  V6 y{};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 6; ++k) y[i] += A[k][i] * x[k];
  return y;
}

// Largest absolute entry of A - B.
inline double maxDiff(const M3& A, const M3& B) {
  double d = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) d = std::fmax(d, std::fabs(A[i][j] - B[i][j]));
  return d;
}

// Seeded generator. Only raw mt19937 output is used (its sequence is fixed by the standard),
// not the std:: distributions, whose output differs between standard libraries.
class Rng {
 public:
  explicit Rng(std::uint32_t seed) : gen_(seed) {}
  double uniform(double lo, double hi) { return lo + (hi - lo) * (gen_() / 4294967296.0); }
  // Direction uniform on the sphere (rejection from the cube), times a length.
  V3 direction() {
    for (;;) {
      const V3 v{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
      const double n = norm(v);
      if (n > 0.1 && n <= 1) return scale(1 / n, v);
    }
  }
  void vector(float* out, double lo, double hi) {
    for (int i = 0; i < 3; ++i) out[i] = static_cast<float>(uniform(lo, hi));
  }
  // Unit quaternion (to float rounding), normalised in double then rounded.
  void unitQuat(float* q) {
    for (;;) {
      double v[4], n = 0;
      for (double& c : v) n += (c = uniform(-1, 1)) * c;
      n = std::sqrt(n);
      if (n < 0.1 || n > 1) continue;
      for (int i = 0; i < 4; ++i) q[i] = static_cast<float>(v[i] / n);
      return;
    }
  }
  // Rotation vector with angle log-uniform in [th_lo, th_hi].
  void rotationVector(float* phi, double th_lo, double th_hi) {
    const double th = std::exp(uniform(std::log(th_lo), std::log(th_hi)));
    const V3 d = direction();
    for (int i = 0; i < 3; ++i) phi[i] = static_cast<float>(th * d[i]);
  }

 private:
  std::mt19937 gen_;
};

}  // namespace se3ref
