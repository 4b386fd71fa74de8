// Tests of crossInplace, actSO3, actSE3, relSE3 and adjSE3 (csrc/math/se3.h) against independent double-precision matrices,
// and of the adjoint identity T·Exp(ξ)·T⁻¹ = Exp(Ad(T)·ξ) that fixes the tangent conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "math/se3.h"
#include "se3_reference.h"

using namespace se3ref;

namespace {

// ---- crossInplace ----------------------------------------------------------------------------

struct CrossCase {
  // want is a x b. For the first row it is (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3); had
  // b[0] already become -3, the second component would be 3*(-3) - 1*6 = -15.
  float a[3], b[3], want[3];
};
// Small integers: every product and difference is exact. The first rows would come out
// differently if a component were computed from an already overwritten b.
const CrossCase kCrossCases[] = {
    {{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
    {{-2, 7, 1}, {3, -1, 5}, {36, 13, -19}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
    {{2, 4, 6}, {1, 2, 3}, {0, 0, 0}},  // parallel
};

TEST(CrossInplace, TableOfExactCases) {
  for (const CrossCase& c : kCrossCases) {
    // crossInplace writes its result over its second argument, so it works on a copy of the
    // constant table row.
    float b[3] = {c.b[0], c.b[1], c.b[2]};
    tessvar::crossInplace(c.a, b);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b[i], c.want[i]) << "component " << i;
  }
}

// ---- actSO3 / actSE3 -------------------------------------------------------------------------

struct RotCase {
  // q is (x, y, z, w). A tol of 0 demands exact equality, which the identity and the half turns
  // can meet because their quaternions hold only zeros and ones. The quarter turns contain a
  // rounded sqrt(0.5) and get 2e-7.
  const char* name;
  float q[4], v[3];
  double want[3];
  double tol;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RotCase& c, std::ostream* os) { *os << c.name; }
const float kS4f = static_cast<float>(std::sqrt(0.5));
const RotCase kRotCases[] = {
    {"identity", {0, 0, 0, 1}, {1.5f, -2, 3}, {1.5, -2, 3}, 0},
    {"pi_about_x", {1, 0, 0, 0}, {1, 2, 3}, {1, -2, -3}, 0},
    {"pi_about_y", {0, 1, 0, 0}, {1, 2, 3}, {-1, 2, -3}, 0},
    {"pi_about_z", {0, 0, 1, 0}, {1, 2, 3}, {-1, -2, 3}, 0},
    {"half_pi_about_z", {0, 0, kS4f, kS4f}, {1, 0, 0}, {0, 1, 0}, 2e-7},
    {"half_pi_about_x", {kS4f, 0, 0, kS4f}, {0, 1, 0}, {0, 0, 1}, 2e-7},
    {"minus_q_same_rotation", {0, 0, -kS4f, -kS4f}, {1, 0, 0}, {0, 1, 0}, 2e-7},
};

class ActSO3Known : public ::testing::TestWithParam<RotCase> {};
TEST_P(ActSO3Known, Rotates) {
  const RotCase& c = GetParam();
  float y[3];
  tessvar::actSO3(c.q, c.v, y);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(y[i], c.want[i], c.tol) << "y[" << i << "]";
}
// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which limits what the table may use.
INSTANTIATE_TEST_SUITE_P(Cases, ActSO3Known, ::testing::ValuesIn(kRotCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ActSO3, MatchesRotationMatrixOnRandomInputs) {
  Rng rng(1);
  for (int n = 0; n < 5000; ++n) {
    float q[4], v[3], y[3];
    rng.unitQuat(q);
    rng.vector(v, -100, 100);
    tessvar::actSO3(q, v, y);
    // The reference takes the same float quaternion without normalising it again, so both sides
    // see the same small departure from unit length. The tolerance grows with the vector: at
    // length 100 it is about 1.9e-4.
    const V3 ref = mul(quatToMatrix(q), v3(v));
    for (int i = 0; i < 3; ++i)
      ASSERT_NEAR(y[i], ref[i], 16 * kEps * norm(v3(v))) << "sample " << n << " y[" << i << "]";
  }
}

TEST(ActSE3, MatchesRotationPlusScaledTranslation) {
  Rng rng(2);
  for (int n = 0; n < 5000; ++n) {
    float t[3], q[4], X[4], Y[4];
    rng.vector(t, -10, 10);
    rng.unitQuat(q);
    // As the kernels use it: (x_n, y_n, 1, d).
    X[0] = static_cast<float>(rng.uniform(-1, 1));
    X[1] = static_cast<float>(rng.uniform(-1, 1));
    X[2] = 1;
    X[3] = static_cast<float>(rng.uniform(0, 4));
    tessvar::actSE3(t, q, X, Y);
    // The fourth component weights the translation, so the expected result is R (x, y, 1) + d t.
    const V3 ref = add(mul(quatToMatrix(q), v3(X)), scale(X[3], v3(t)));
    const double tol = 16 * kEps * (norm(v3(X)) + X[3] * norm(v3(t)));
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(Y[i], ref[i], tol) << "sample " << n;
    // The fourth component must pass through unchanged, down to the last bit.
    ASSERT_EQ(bits(Y[3]), bits(X[3]));
  }
}

TEST(ActSE3, PointAtInfinityIgnoresTranslation) {
  Rng rng(3);
  const float translations[][3] = {{0, 0, 0}, {1, 2, 3}, {-1e6f, 5e5f, 1e7f}, {-0.5f, 0, 7}};
  for (int n = 0; n < 100; ++n) {
    float q[4], X[4], rot[3];
    rng.unitQuat(q);
    rng.vector(X, -2, 2);
    // vector fills only the first three entries. A zero here must cancel even a translation of 1e7
    // exactly, hence the equality checks below; they still let +0 and -0 match.
    X[3] = 0;
    tessvar::actSO3(q, X, rot);
    for (const auto& t : translations) {
      float Y[4];
      tessvar::actSE3(t, q, X, Y);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(Y[i], rot[i]) << "sample " << n;
      ASSERT_EQ(Y[3], 0.0f);
    }
  }
}

// ---- relSE3 ----------------------------------------------------------------------------------

TEST(RelSE3, PoseWithItselfIsIdentity) {
  Rng rng(4);
  for (int n = 0; n < 1000; ++n) {
    float t[3], q[4], tij[3], qij[4];
    rng.vector(t, -50, 50);
    rng.unitQuat(q);
    tessvar::relSE3(t, q, t, q, tij, qij);
    // The translation is a difference of two nearly equal terms, so its error scales with the
    // length of t although the result is near zero.
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(tij[i], 0, 16 * kEps * norm(v3(t))) << "sample " << n;
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(qij[i], 0, 4 * kEps) << "sample " << n;
    // The real part of q times its conjugate is the squared norm of q, so it must come out as +1,
    // even though -1 would describe the same rotation.
    ASSERT_NEAR(qij[3], 1, 4 * kEps) << "sample " << n;
  }
}

TEST(RelSE3, MatchesMatrixCompositionAndMapsCameraIToJ) {
  Rng rng(5);
  for (int n = 0; n < 5000; ++n) {
    float ti[3], qi[4], tj[3], qj[4], tij[3], qij[4];
    rng.vector(ti, -10, 10);
    rng.vector(tj, -10, 10);
    rng.unitQuat(qi);
    rng.unitQuat(qj);
    SCOPED_TRACE("sample " + std::to_string(n));
    tessvar::relSE3(ti, qi, tj, qj, tij, qij);
    const Pose Ti = pose(ti, qi), Tj = pose(tj, qj);
    const Pose ref = compose(Tj, inverse(Ti));  // T_j·T_i⁻¹
    const double tol = 32 * kEps * (norm(v3(ti)) + norm(v3(tj)));
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(tij[i], ref.t[i], tol) << "tij[" << i << "]";
    // Rotations are compared as matrices because q and -q stand for the same one.
    ASSERT_LT(maxDiff(quatToMatrix(qij), ref.R), 16 * kEps);
    // A world point seen from camera i, carried by T_ij, is the point seen from camera j.
    float pw[3];
    rng.vector(pw, -10, 10);
    const V3 pi = add(mul(Ti.R, v3(pw)), Ti.t), pj = add(mul(Tj.R, v3(pw)), Tj.t);
    // A fourth component of 1 applies the full translation. Rounding pi to float adds an error
    // proportional to its length, which the last tolerance below allows for.
    const float Xi[4] = {float(pi[0]), float(pi[1]), float(pi[2]), 1};
    float Yj[4];
    tessvar::actSE3(tij, qij, Xi, Yj);
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(Yj[i], pj[i], tol + 32 * kEps * norm(pi));
  }
}

// ---- adjSE3 ----------------------------------------------------------------------------------

TEST(AdjSE3, IdentityPoseReturnsXBitForBit) {
  const float t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
  // The magnitudes differ widely, so adding a stray non-zero term to 1e-20f would show up in its
  // bits. No entry is zero, because the bit comparison would also tell +0 from -0.
  const float Xs[][6] = {{1, -2, 3, -4, 5, -6}, {0.1f, 1e-20f, -3e7f, 2.5f, -1e-3f, 42}};
  for (const auto& X : Xs) {
    float Y[6];
    tessvar::adjSE3(t, q, X, Y);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bits(Y[i]), bits(X[i])) << "Y[" << i << "]";
  }
}

// For the second row, X_τ × t = (4, 5, 6) × (1, 2, 3) = (3, -6, 3), and adding X_φ = (7, 8, 9)
// gives (10, 2, 12).
struct AdjTransCase {
  float t[3], X[6];
};
// Small integers, so (X_τ, X_φ + X_τ × t) is exact in single precision.
const AdjTransCase kAdjTransCases[] = {
    {{1, 0, 0}, {0, 1, 0, 0, 0, 0}},
    {{1, 2, 3}, {4, 5, 6, 7, 8, 9}},
    {{-3, 0.5f, 2}, {1, -1, 2, 0, 0, 0}},
    {{10, -20, 30}, {-1, 2, -3, 4, -5, 6}},
};

TEST(AdjSE3, IdentityRotationAddsXTauCrossT) {
  const float q[4] = {0, 0, 0, 1};
  for (const AdjTransCase& c : kAdjTransCases) {
    float Y[6];
    tessvar::adjSE3(c.t, q, c.X, Y);
    const V3 xt = v3(c.X), xp = v3(c.X + 3);
    const V3 rot = add(xp, cross(xt, v3(c.t)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Y[i], xt[i]) << "Y[" << i << "]";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Y[3 + i], rot[i]) << "Y[" << 3 + i << "]";
  }
}

TEST(AdjSE3, IsTransposedAdjointMatrixOnRandomInputs) {
  Rng rng(6);
  for (int n = 0; n < 5000; ++n) {
    float t[3], q[4], X[6], Y[6];
    rng.vector(t, -10, 10);
    rng.unitQuat(q);
    rng.vector(X, -5, 5);
    rng.vector(X + 3, -5, 5);
    tessvar::adjSE3(t, q, X, Y);
    // Transposing the block matrix gives Rᵀ X_τ on top and Rᵀ (X_φ + X_τ × t) below. The cross
    // product is why the tolerance multiplies the length of X_τ by 1 + |t|.
    const V6 ref = mulTransposed(adjoint(pose(t, q)), {X[0], X[1], X[2], X[3], X[4], X[5]});
    const double tol = 8 * kEps * (norm(v3(X + 3)) + norm(v3(X)) * (1 + norm(v3(t))));
    for (int i = 0; i < 6; ++i) ASSERT_NEAR(Y[i], ref[i], tol) << "sample " << n << " Y[" << i << "]";
  }
}

// ---- Adjoint identity ------------------------------------------------------------------------

TEST(Adjoint, ConjugatedExponentialIsExponentialOfAdjoint) {
  Rng rng(8);
  for (int n = 0; n < 2000; ++n) {
    float t[3], q[4], xi[6];
    rng.vector(t, -5, 5);
    rng.unitQuat(q);
    rng.vector(xi, -2, 2);
    // The reference formulas divide by powers of the angle and use no series, so they lose digits
    // near zero; the range stays clear of that and below pi.
    rng.rotationVector(xi + 3, 0.05, 3.0);
    SCOPED_TRACE("sample " + std::to_string(n));
    const Pose T = pose(t, q);
    const V6 xid{xi[0], xi[1], xi[2], xi[3], xi[4], xi[5]};
    const V6 axi = mul(adjoint(T), xid);

    // In double, the identity holds for the reference Ad(T) itself.
    const Pose lhs = compose(compose(T, se3ref::expSE3(xid)), inverse(T));
    const Pose rhs = se3ref::expSE3(axi);
    // Such tight bounds are possible because pose normalises the quaternion in double, which makes
    // T an exact rotation up to double rounding.
    ASSERT_LT(maxDiff(lhs.R, rhs.R), 1e-12);
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(lhs.t[i], rhs.t[i], 1e-11);

    // With se3.h: the left increment Ad(T)·ξ applied by retrSE3 is T·Exp(ξ).
    float axif[6], t1[3], q1[4];
    for (int i = 0; i < 6; ++i) axif[i] = static_cast<float>(axi[i]);
    tessvar::retrSE3(axif, t, q, t1, q1);
    const Pose right = compose(T, se3ref::expSE3(xid));
    // The translation part of Ad(T)·ξ contains t × (R φ) and can exceed both t and ξ, so its
    // length enters the error scale as well.
    const double scale_t = norm(v3(axif)) + norm(v3(t)) + norm(v3(xi));
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(t1[i], right.t[i], 16 * kEps * scale_t);
    ASSERT_LT(maxDiff(quatToMatrix(q1), right.R), 32 * kEps);
  }
}

// The assembly's use of adjSE3: Exp(ε)·T_i changes T_ij = T_j·T_i⁻¹ into Exp(−Ad(T_ij)·ε)·T_ij,
// so −Ad(T_ij)ᵀ·J (what −adjSE3 gives) is the Jacobian row for a left increment of T_i.
TEST(Adjoint, LeftIncrementOfSourcePose) {
  Rng rng(9);
  for (int n = 0; n < 2000; ++n) {
    float ti[3], qi[4], tj[3], qj[4], eps[6];
    rng.vector(ti, -5, 5);
    rng.vector(tj, -5, 5);
    rng.unitQuat(qi);
    rng.unitQuat(qj);
    rng.vector(eps, -1, 1);
    rng.rotationVector(eps + 3, 0.05, 2.0);
    SCOPED_TRACE("sample " + std::to_string(n));
    float ti1[3], qi1[4], a_t[3], a_q[4];
    // First route: move the source pose itself, then recompute the relative pose from it.
    tessvar::retrSE3(eps, ti, qi, ti1, qi1);
    tessvar::relSE3(ti1, qi1, tj, qj, a_t, a_q);  // T_j·(Exp(ε)·T_i)⁻¹

    // Second route: compute the relative pose once from the unmoved poses, then apply the
    // equivalent increment on its left.
    float tij[3], qij[4], b_t[3], b_q[4], meps[6];
    tessvar::relSE3(ti, qi, tj, qj, tij, qij);
    const V6 e{eps[0], eps[1], eps[2], eps[3], eps[4], eps[5]};
    const V6 m = mul(adjoint(pose(tij, qij)), e);
    // The minus sign comes from inverting T_i: T_j·(Exp(ε)·T_i)⁻¹ = T_ij·Exp(−ε), and moving the
    // exponential to the left side brings in Ad(T_ij).
    for (int i = 0; i < 6; ++i) meps[i] = static_cast<float>(-m[i]);
    tessvar::retrSE3(meps, tij, qij, b_t, b_q);  // Exp(−Ad(T_ij)·ε)·T_ij

    const double scale_t = norm(v3(ti)) + norm(v3(tj)) + norm(v3(meps)) + norm(v3(eps));
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(a_t[i], b_t[i], 16 * kEps * scale_t);
    // The two routes may end in quaternions of opposite sign, so their matrices are compared.
    ASSERT_LT(maxDiff(quatToMatrix(a_q), quatToMatrix(b_q)), 32 * kEps);
  }
}

}  // namespace
