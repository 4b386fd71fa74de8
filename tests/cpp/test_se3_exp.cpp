// Tests of expSO3, expSE3 and retrSE3 (csrc/math/se3.h) against independent double-precision matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "math/se3.h"
#include "se3_reference.h"

using namespace se3ref;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const double kS4 = std::sin(kPi / 4), kC4 = std::cos(kPi / 4);

// Error bound for the translation of expSE3 against the exact V·τ. The module fixes A and B in
// single precision: 1 − cos θ cancels to an absolute error of about one ulp of 1.0f, which
// A·(φ×τ) turns into ~eps·|τ|/θ; below θ ≈ 3e-4 cos θ rounds to 1, A = B = 0 and the
// first-order term θ/2·|τ| is lost, which the same bound still covers. The rest is rounding.
double expTranslationTol(double tau_norm, double theta) {
  return tau_norm * (16 * kEps + 2 * kEps / theta) + 1e-30;
}

void expectBitsEq(const float* got, const float* want, int n, const char* what) {
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(bits(got[i]), bits(want[i]))
        << what << "[" << i << "]: got " << got[i] << ", want " << want[i];
}

// ---- ξ = 0 ------------------------------------------------------------------------------

TEST(ExpSE3, ZeroGivesExactIdentity) {
  const float xi[6] = {0, 0, 0, 0, 0, 0};
  float t[3], q[4], q_so3[4];
  tessvar::expSE3(xi, t, q);
  tessvar::expSO3(&xi[3], q_so3);
  const float t_want[3] = {0, 0, 0}, q_want[4] = {0, 0, 0, 1};  // all +0
  expectBitsEq(t, t_want, 3, "t");
  expectBitsEq(q, q_want, 4, "q");
  expectBitsEq(q_so3, q_want, 4, "expSO3 q");
}

struct PoseCase {
  const char* name;
  float t[3];
  float q[4];
};
void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }
// Nonzero components throughout: with a zero component the −0/+0 of the products would be
// what decides the bits.
const PoseCase kZeroRetrPoses[] = {
    {"unit", {0.25f, -1.5f, 3.0f}, {0.1825742f, -0.3651484f, 0.5477226f, 0.7302967f}},
    {"large_t", {1e6f, -3e5f, 7.5e4f}, {-0.5f, 0.5f, -0.5f, 0.5f}},
    {"tiny_t", {1e-30f, -2e-35f, 3e-20f}, {0.6f, -0.48f, 0.64f, 0.0001f}},
    {"non_unit_q", {-7.0f, 11.0f, -13.0f}, {1.0f, -2.0f, 0.5f, 1.5f}},
    {"negative_w", {2.0f, 2.0f, -2.0f}, {0.1f, 0.2f, 0.3f, -0.927362f}},
};

class RetrZero : public ::testing::TestWithParam<PoseCase> {};
TEST_P(RetrZero, ReturnsPoseUnchangedBitForBit) {
  const PoseCase& c = GetParam();
  const float xi[6] = {0, 0, 0, 0, 0, 0};
  float t1[3], q1[4];
  tessvar::retrSE3(xi, c.t, c.q, t1, q1);
  expectBitsEq(t1, c.t, 3, "t1");
  expectBitsEq(q1, c.q, 4, "q1");
}
INSTANTIATE_TEST_SUITE_P(Poses, RetrZero, ::testing::ValuesIn(kZeroRetrPoses),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Exponentials with known closed forms ---------------------------------------------------

struct ExpCase {
  const char* name;
  float xi[6];
  double t[3];
  double q[4];
  double tol;
};
void PrintTo(const ExpCase& c, std::ostream* os) { *os << c.name; }
const float kHalfPi = static_cast<float>(kPi / 2), kPiF = static_cast<float>(kPi);
const ExpCase kExpCases[] = {
    // The worked case: V·(1,0,0) about z by π/2.
    {"worked_z_half_pi", {1, 0, 0, 0, 0, kHalfPi}, {2 / kPi, 2 / kPi, 0}, {0, 0, kS4, kC4}, 4e-7},
    {"x_half_pi", {0, 1, 0, kHalfPi, 0, 0}, {0, 2 / kPi, 2 / kPi}, {kS4, 0, 0, kC4}, 4e-7},
    {"y_half_pi", {0, 0, 1, 0, kHalfPi, 0}, {2 / kPi, 0, 2 / kPi}, {0, kS4, 0, kC4}, 4e-7},
    // τ parallel to φ: V·τ = τ.
    {"tau_along_axis", {0, 0, 3, 0, 0, kHalfPi}, {0, 0, 3}, {0, 0, kS4, kC4}, 4e-7},
    // θ = π about z: A = 2/π², B = 1/π², t = (0, 2/π, 0), q = (0, 0, 1, 0).
    {"z_pi", {1, 0, 0, 0, 0, kPiF}, {0, 2 / kPi, 0}, {0, 0, 1, 0}, 4e-7},
    {"pure_translation", {1.5f, -2.5f, 4, 0, 0, 0}, {1.5, -2.5, 4}, {0, 0, 0, 1}, 0},
    {"small_rotation", {1000, -2000, 500, 5e-5f, 0, 0}, {1000, -2000, 500}, {2.5e-5, 0, 0, 1},
     4e-12},
};

class ExpKnown : public ::testing::TestWithParam<ExpCase> {};
TEST_P(ExpKnown, MatchesClosedForm) {
  const ExpCase& c = GetParam();
  float t[3], q[4];
  tessvar::expSE3(c.xi, t, q);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(t[i], c.t[i], c.tol) << "t[" << i << "]";
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.q[i], c.tol) << "q[" << i << "]";
}
INSTANTIATE_TEST_SUITE_P(Cases, ExpKnown, ::testing::ValuesIn(kExpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Worked case: ξ = (1000, −2000, 500, 5e-5, 0, 0) gives exactly t = τ (θ ≤ 1e-4) and the series
// quaternion (θ² = 2.5e-9 < 1e-8).
TEST(ExpSE3, SmallRotationKeepsTranslationExactly) {
  const float xi[6] = {1000, -2000, 500, 5e-5f, 0, 0};
  float t[3], q[4];
  tessvar::expSE3(xi, t, q);
  expectBitsEq(t, xi, 3, "t");
  EXPECT_NEAR(q[0], 2.5e-5, 2.5e-5 * kEps);
  EXPECT_EQ(q[1], 0.0f);
  EXPECT_EQ(q[2], 0.0f);
  EXPECT_EQ(q[3], 1.0f);
}

// ---- Small-angle switches --------------------------------------------------------------------

// The two branches of expSO3, transcribed step by step, as the oracle for the bits.
void expSO3Series(const float* phi, float* q) {
  const float s = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
  const double t2 = s, t4 = static_cast<double>(s * s);
  const float imag = static_cast<float>(0.5 - t2 / 48.0 + t4 / 3840.0);
  const float real = static_cast<float>(1.0 - t2 / 8.0 + t4 / 384.0);
  for (int i = 0; i < 3; ++i) q[i] = imag * phi[i];
  q[3] = real;
}
void expSO3Trig(const float* phi, float* q) {
  const float s = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
  const float th = std::sqrt(s);
  const float imag = std::sin(0.5f * th) / th;
  for (int i = 0; i < 3; ++i) q[i] = imag * phi[i];
  q[3] = std::cos(0.5f * th);
}

float theta2(const float* phi) { return phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2]; }

// Finds φ = (a, b, 0) whose single-precision θ² is exactly `target`: a·a just below it, b
// supplying the remainder, stepped with nextafter until the float sum hits.
bool phiWithTheta2(float target, float* phi) {
  float a = static_cast<float>(std::sqrt(0.999 * target));
  const float b0 = static_cast<float>(std::sqrt(double(target) - double(a * a)));
  float b_lo = b0, b_hi = b0;
  for (int k = 0; k < 4096; ++k, b_lo = std::nextafter(b_lo, 0.f), b_hi = std::nextafter(b_hi, 1.f))
    for (float b : {b_lo, b_hi}) {
      phi[0] = a, phi[1] = b, phi[2] = 0;
      if (bits(theta2(phi)) == bits(target)) return true;
    }
  return false;
}

TEST(ExpSO3, RotationSwitchStraddlesThetaSquared1em8InDouble) {
  // The largest float below 1e-8 as compared in double, and the next float up. float(1e-8)
  // itself is below 1e-8 in double, so a comparison made in single precision would misplace it.
  float below = static_cast<float>(1e-8);
  while (static_cast<double>(below) >= 1e-8) below = std::nextafter(below, 0.f);
  while (static_cast<double>(std::nextafter(below, 1.f)) < 1e-8)
    below = std::nextafter(below, 1.f);
  const float at = std::nextafter(below, 1.f);
  ASSERT_LT(static_cast<double>(below), 1e-8);
  ASSERT_GE(static_cast<double>(at), 1e-8);

  struct Side {
    float theta2;
    bool series;
  };
  for (const Side& side : {Side{below, true}, Side{at, false}}) {
    float phi[3];
    ASSERT_TRUE(phiWithTheta2(side.theta2, phi)) << side.theta2;
    SCOPED_TRACE(side.series ? "theta^2 just below 1e-8 (series)" : "theta^2 at 1e-8 (sin/cos)");
    float q[4], want[4];
    tessvar::expSO3(phi, q);
    (side.series ? expSO3Series : expSO3Trig)(phi, want);
    expectBitsEq(q, want, 4, "q");
    // Both branches agree with the exact quaternion to single-precision rounding. (At this
    // angle they give the same bits, so the output cannot tell which branch ran.)
    const auto ref = expQuat(v3(phi));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], ref[i], 2 * kEps * std::fabs(ref[i]));
    // expSE3 takes its quaternion from expSO3.
    const float xi[6] = {1, 2, 3, phi[0], phi[1], phi[2]};
    float t_se3[3], q_se3[4];
    tessvar::expSE3(xi, t_se3, q_se3);
    expectBitsEq(q_se3, want, 4, "expSE3 q");
  }
}

// The translation step of expSE3, transcribed, for the branch θ > 1e-4.
void expSE3TranslationTrig(const float* xi, float* t) {
  const float* tau = xi;
  const float* phi = xi + 3;
  const float s = theta2(phi), th = std::sqrt(s);
  const float A = (1.0f - std::cos(th)) / s, B = (th - std::sin(th)) / (th * s);
  const float c1[3] = {phi[1] * tau[2] - phi[2] * tau[1], phi[2] * tau[0] - phi[0] * tau[2],
                       phi[0] * tau[1] - phi[1] * tau[0]};
  const float c2[3] = {phi[1] * c1[2] - phi[2] * c1[1], phi[2] * c1[0] - phi[0] * c1[2],
                       phi[0] * c1[1] - phi[1] * c1[0]};
  for (int i = 0; i < 3; ++i) t[i] = (tau[i] + A * c1[i]) + B * c2[i];
}

TEST(ExpSE3, TranslationSwitchStraddlesTheta1em4InDouble) {
  // x with θ = sqrt(fl(x·x)) the last float ≤ 1e-4 in double, and the next x, with θ > 1e-4.
  float x = 1.001e-4f;
  while (static_cast<double>(std::sqrt(x * x)) > 1e-4) x = std::nextafter(x, 0.f);
  const float x_above = std::nextafter(x, 1.f);
  ASSERT_LE(static_cast<double>(std::sqrt(x * x)), 1e-4);
  ASSERT_GT(static_cast<double>(std::sqrt(x_above * x_above)), 1e-4);

  struct Row {
    const char* name;
    float theta;
    bool trig;
  };
  const Row rows[] = {{"just_below", x, false}, {"just_above", x_above, true},
                      {"well_above_1e-3", 1e-3f, true}, {"well_below_1e-5", 1e-5f, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const float xi[6] = {0, 1000, -250, r.theta, 0, 0};  // τ ⟂ φ: the V-term is visible
    float t[3], q[4], want[3];
    tessvar::expSE3(xi, t, q);
    if (r.trig)
      expSE3TranslationTrig(xi, want);
    else
      for (int i = 0; i < 3; ++i) want[i] = xi[i];  // t = τ, no first-order term
    expectBitsEq(t, want, 3, "t");
    const V3 ref = mul(expV(v3(xi + 3)), v3(xi));
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(t[i], ref[i], expTranslationTol(norm(v3(xi)), r.theta)) << "t[" << i << "]";
  }
  // Just above 1e-4 the single-precision A and B are 0 (cos θ and sin θ round to 1 and θ), so
  // both sides of the switch give t = τ to the bit; at 1e-3 the term is there.
  const float xi_far[6] = {0, 1000, -250, 1e-3f, 0, 0};
  float t[3], q[4];
  tessvar::expSE3(xi_far, t, q);
  EXPECT_NE(t[2], -250.0f);
}

TEST(ExpSE3, NonFiniteRotation) {
  // A NaN θ counts as "not greater than 1e-4": t = τ exactly; the quaternion is NaN.
  const float xi_nan[6] = {1, 2, 3, kNaN, 0, 0};
  float t[3], q[4];
  tessvar::expSE3(xi_nan, t, q);
  expectBitsEq(t, xi_nan, 3, "t (NaN phi)");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(q[i])) << "q[" << i << "]";
  // An infinite θ takes the translation branch and propagates.
  const float xi_inf[6] = {1, 2, 3, kInf, 0, 0};
  tessvar::expSE3(xi_inf, t, q);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::isfinite(t[i])) << "t[" << i << "]";
}

// ---- Properties against the double-precision closed forms -----------------------------------

TEST(ExpSE3, MatchesClosedFormOnRandomInputs) {
  Rng rng(20240611);
  for (int n = 0; n < 2000; ++n) {
    float xi[6];
    rng.vector(xi, -10, 10);
    rng.rotationVector(xi + 3, 1e-6, 3.1);
    SCOPED_TRACE("sample " + std::to_string(n));
    float t[3], q[4];
    tessvar::expSE3(xi, t, q);
    const V3 phi = v3(xi + 3);
    const double theta = norm(phi);
    const auto q_ref = expQuat(phi);
    for (int i = 0; i < 4; ++i) ASSERT_NEAR(q[i], q_ref[i], 4 * kEps) << "q[" << i << "]";
    const V3 t_ref = mul(expV(phi), v3(xi));
    const double tol = expTranslationTol(norm(v3(xi)), theta);
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(t[i], t_ref[i], tol) << "t[" << i << "] θ=" << theta;
    // And the quaternion is the Rodrigues rotation.
    ASSERT_LT(maxDiff(quatToMatrix(q), rodrigues(phi)), 8 * kEps);
  }
}

TEST(RetrSE3, LeftCompositionHalfPiAboutZ) {
  // Worked case: t = (1,0,0), q = 1 retracted by a π/2 turn about z gives t ≈ (0,1,0); composed on
  // the right the translation would have stayed (1,0,0).
  const float xi[6] = {0, 0, 0, 0, 0, kHalfPi};
  const float t[3] = {1, 0, 0}, q[4] = {0, 0, 0, 1};
  float t1[3], q1[4];
  tessvar::retrSE3(xi, t, q, t1, q1);
  EXPECT_NEAR(t1[0], 0, 1e-7);
  EXPECT_NEAR(t1[1], 1, 1e-7);
  EXPECT_NEAR(t1[2], 0, 1e-7);
  const double q_want[4] = {0, 0, kS4, kC4};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(q1[i], q_want[i], 1e-7) << "q1[" << i << "]";
}

TEST(RetrSE3, KeepsQuaternionLengthTwo) {
  Rng rng(7);
  for (int n = 0; n < 200; ++n) {
    float xi[6], t[3], q[4], t1[3], q1[4];
    rng.vector(xi, -5, 5);
    rng.rotationVector(xi + 3, 1e-6, 3.1);
    rng.vector(t, -5, 5);
    rng.unitQuat(q);
    for (float& c : q) c *= 2;  // exact
    tessvar::retrSE3(xi, t, q, t1, q1);
    ASSERT_NEAR(norm4(q1), 2.0, 16 * kEps) << "sample " << n;
  }
}

TEST(RetrSE3, EqualsExpTimesPoseOnRandomInputs) {
  Rng rng(31337);
  for (int n = 0; n < 2000; ++n) {
    float xi[6], t[3], q[4], t1[3], q1[4];
    rng.vector(xi, -3, 3);
    rng.rotationVector(xi + 3, 1e-6, 3.1);
    rng.vector(t, -10, 10);
    rng.unitQuat(q);
    SCOPED_TRACE("sample " + std::to_string(n));
    tessvar::retrSE3(xi, t, q, t1, q1);
    const V6 xid{xi[0], xi[1], xi[2], xi[3], xi[4], xi[5]};
    const Pose ref = compose(se3ref::expSE3(xid), pose(t, q));  // Exp(ξ)·T, on the left
    const double theta = norm(v3(xi + 3));
    const double tol = expTranslationTol(norm(v3(xi)), theta) + 16 * kEps * norm(v3(t));
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(t1[i], ref.t[i], tol) << "t1[" << i << "]";
    ASSERT_LT(maxDiff(quatToMatrix(q1), ref.R), 16 * kEps);
    ASSERT_NEAR(norm4(q1), 1.0, 8 * kEps);
  }
}

}  // namespace
