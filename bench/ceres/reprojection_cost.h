// Reprojection residual of one edge and the pose manifold, for Ceres.
//
// Pose block: 7 doubles, translation x y z then unit quaternion x y z w; the
// pose maps world into camera coordinates. Increments are 6-vectors,
// translation first, applied on the left: Plus(T, xi) = Exp(xi) * T.
#pragma once

#include <ceres/ceres.h>

#include <cmath>

namespace se3 {

inline void cross(const double* a, const double* b, double* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// out = R(q) v, with u = 2 q_v x v and R(q) v = v + w u + q_v x u.
inline void rotate(const double* q, const double* v, double* out) {
  double u[3], qu[3];
  cross(q, v, u);
  for (double& c : u) c *= 2.0;
  cross(q, u, qu);
  for (int k = 0; k < 3; ++k) out[k] = v[k] + q[3] * u[k] + qu[k];
}

inline void conjugate(const double* q, double* out) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}

// Hamilton product a * b, quaternions stored x y z w.
inline void multiply(const double* a, const double* b, double* out) {
  out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
  out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
  out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
  out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// T_ij = T_j * T_i^-1: camera i coordinates into camera j coordinates.
inline void relative(const double* pose_i, const double* pose_j, double* t_ij,
                     double* q_ij) {
  double q_i_inverse[4], rotated[3];
  conjugate(pose_i + 3, q_i_inverse);
  multiply(pose_j + 3, q_i_inverse, q_ij);
  rotate(q_ij, pose_i, rotated);
  for (int k = 0; k < 3; ++k) t_ij[k] = pose_j[k] - rotated[k];
}

// Exp of xi = (tau, phi): q = (sin(theta/2) / theta * phi, cos(theta/2)),
// t = V tau with V = I + A [phi]x + B [phi]x^2. Series below theta = 1e-4.
inline void exp(const double* xi, double* t, double* q) {
  const double* tau = xi;
  const double* phi = xi + 3;
  const double theta2 = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
  const double theta = std::sqrt(theta2);
  double imag, real, a, b;
  if (theta < 1e-4) {
    imag = 0.5 - theta2 / 48.0;
    real = 1.0 - theta2 / 8.0;
    a = 0.5 - theta2 / 24.0;
    b = 1.0 / 6.0 - theta2 / 120.0;
  } else {
    imag = std::sin(0.5 * theta) / theta;
    real = std::cos(0.5 * theta);
    a = (1.0 - std::cos(theta)) / theta2;
    b = (theta - std::sin(theta)) / (theta * theta2);
  }
  for (int k = 0; k < 3; ++k) q[k] = imag * phi[k];
  q[3] = real;
  double c1[3], c2[3];
  cross(phi, tau, c1);
  cross(phi, c1, c2);
  for (int k = 0; k < 3; ++k) t[k] = tau[k] + a * c1[k] + b * c2[k];
}

}  // namespace se3

// Plus(T, xi) = Exp(xi) * T. The cost functions below write their tangent
// Jacobian into the first six columns of the 7-wide pose Jacobian and zero
// into the last, so PlusJacobian is [I6; 0] and the product Ceres forms is
// exactly the tangent Jacobian.
class LeftSE3Manifold : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 7; }
  int TangentSize() const override { return 6; }

  bool Plus(const double* x, const double* xi, double* out) const override {
    double dt[3], dq[4], rotated[3];
    se3::exp(xi, dt, dq);
    se3::multiply(dq, x + 3, out + 3);
    se3::rotate(dq, x, rotated);
    for (int k = 0; k < 3; ++k) out[k] = rotated[k] + dt[k];
    return true;
  }

  bool PlusJacobian(const double*, double* jacobian) const override {
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 6; ++c) jacobian[6 * r + c] = (r == c) ? 1.0 : 0.0;
    return true;
  }

  bool RightMultiplyByPlusJacobian(const double*, const int num_rows,
                                   const double* ambient, double* tangent) const override {
    for (int r = 0; r < num_rows; ++r)
      for (int c = 0; c < 6; ++c) tangent[6 * r + c] = ambient[7 * r + c];
    return true;
  }

  // The trust-region minimiser never calls Minus; only covariance estimation
  // and gradient checking would, and neither is used.
  bool Minus(const double*, const double*, double*) const override { return false; }
  bool MinusJacobian(const double*, double*) const override { return false; }
};

struct Camera {
  double fx, fy, cx, cy;
};

// Residual of one edge: sqrt(weight) * (target - projection) for x and y,
// zero while the edge fails the validity mask. The patch sample (px, py, d)
// lives in source frame i; its ray (x_n, y_n, 1) with inverse depth d is
// carried into frame j as (X, Y, Z) = R_ij (x_n, y_n, 1) + d t_ij and
// projected as u = fx X / Z + cx, v = fy Y / Z + cy.
//
// Parameter blocks: pose i, pose j, inverse depth; or pose, inverse depth
// when both ends are the same frame.
class ReprojectionCost : public ceres::CostFunction {
 public:
  ReprojectionCost(const Camera& camera, double px, double py, const float* target,
                   const float* weight, bool same_frame)
      : camera_(camera),
        x_n_((px - camera.cx) / camera.fx),
        y_n_((py - camera.cy) / camera.fy),
        target_{target[0], target[1]},
        sqrt_weight_{std::sqrt(double(weight[0])), std::sqrt(double(weight[1]))},
        same_frame_(same_frame) {
    set_num_residuals(2);
    if (same_frame) {
      *mutable_parameter_block_sizes() = {7, 1};
    } else {
      *mutable_parameter_block_sizes() = {7, 7, 1};
    }
  }

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const double* pose_i = parameters[0];
    const double* pose_j = same_frame_ ? parameters[0] : parameters[1];
    const double d = same_frame_ ? parameters[1][0] : parameters[2][0];
    const Camera& c = camera_;

    double t[3], q[4], p[3];
    se3::relative(pose_i, pose_j, t, q);
    const double ray[3] = {x_n_, y_n_, 1.0};
    se3::rotate(q, ray, p);
    for (int k = 0; k < 3; ++k) p[k] += d * t[k];
    const double X = p[0], Y = p[1], Z = p[2];

    const double u = c.fx * (X / Z) + c.cx;
    const double v = c.fy * (Y / Z) + c.cy;
    const double rx = target_[0] - u;
    const double ry = target_[1] - v;
    const bool valid = std::sqrt(rx * rx + ry * ry) < 128.0 && Z > 0.2 && u > -64.0 &&
                       v > -64.0 && u < 2.0 * c.cx + 64.0 && v < 2.0 * c.cy + 64.0;

    residuals[0] = valid ? sqrt_weight_[0] * rx : 0.0;
    residuals[1] = valid ? sqrt_weight_[1] * ry : 0.0;
    if (jacobians == nullptr) return true;

    // Rows of d(prediction) for a left increment of pose j, for pose i
    // (Ji = -Ad(T_ij)^T Jj), and for the inverse depth.
    double jj[2][6] = {}, ji[2][6] = {}, jz[2] = {};
    if (valid) {
      const double z = 1.0 / Z, z2 = z * z;
      const double fx = c.fx, fy = c.fy;
      const double rows[2][6] = {
          {fx * d * z, 0.0, -fx * X * d * z2, -fx * X * Y * z2, fx * (1.0 + X * X * z2),
           -fx * Y * z},
          {0.0, fy * d * z, -fy * Y * d * z2, -fy * (1.0 + Y * Y * z2), fy * X * Y * z2,
           fy * X * z}};
      jz[0] = fx * (t[0] * z - X * t[2] * z2);
      jz[1] = fy * (t[1] * z - Y * t[2] * z2);
      double q_inverse[4];
      se3::conjugate(q, q_inverse);
      for (int r = 0; r < 2; ++r) {
        const double* a = rows[r];
        const double* b = rows[r] + 3;
        double a_x_t[3], ra[3], rb[3], rat[3];
        se3::cross(a, t, a_x_t);
        se3::rotate(q_inverse, a, ra);
        se3::rotate(q_inverse, b, rb);
        se3::rotate(q_inverse, a_x_t, rat);
        for (int k = 0; k < 6; ++k) jj[r][k] = rows[r][k];
        for (int k = 0; k < 3; ++k) {
          ji[r][k] = -ra[k];
          ji[r][3 + k] = -(rb[k] + rat[k]);
        }
      }
    }

    // The residual is target minus prediction, hence the minus sign.
    const auto write_pose = [&](double* out, bool with_i, bool with_j) {
      for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 6; ++k)
          out[7 * r + k] = -sqrt_weight_[r] * ((with_i ? ji[r][k] : 0.0) +
                                               (with_j ? jj[r][k] : 0.0));
        out[7 * r + 6] = 0.0;
      }
    };
    const int depth_block = same_frame_ ? 1 : 2;
    if (same_frame_) {
      if (jacobians[0]) write_pose(jacobians[0], true, true);
    } else {
      if (jacobians[0]) write_pose(jacobians[0], true, false);
      if (jacobians[1]) write_pose(jacobians[1], false, true);
    }
    if (jacobians[depth_block])
      for (int r = 0; r < 2; ++r) jacobians[depth_block][r] = -sqrt_weight_[r] * jz[r];
    return true;
  }

 private:
  Camera camera_;
  double x_n_, y_n_;
  double target_[2];
  double sqrt_weight_[2];
  bool same_frame_;
};
