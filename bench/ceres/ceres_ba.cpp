// Ceres peer of the bundle adjustment: the same residuals and left-increment
// pose parameterisation, solved with DENSE_SCHUR for a fixed number of
// Levenberg-Marquardt iterations. Prints one JSON line per repeat, timing
// only Solve(). With --loss each edge's residual block goes through a robust
// loss of scale --loss-scale (pixels; default 1): the costs reported are then
// the robust costs 0.5 * sum rho(|r|^2). With --depth-floor D every inverse
// depth is bounded below by D, as tessvar's update floors it (1e-4).
//
//   ceres_ba PROBLEM [--iterations N] [--threads T] [--repeats R] [--check-jacobians]
//            [--loss none|huber|cauchy] [--loss-scale A] [--depth-floor D]
#include <ceres/ceres.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "problem_file.h"
#include "reprojection_cost.h"

namespace {

// Compares a problem's bundle adjustment in Ceres against a fixed iteration budget, reporting wall
// time and cost per repeat. Command-line settings select the input and solver behaviour; the
// problem's floats are widened into one set of double buffers, and each edge becomes a cost object
// plus raw pointers into those buffers. Ceres updates the buffers in place, so they must neither
// be resized nor destroyed while the solver's problem exists. Each repeat restores the starting
// values before solving. The Jacobian check takes the same setup path but returns before a solve.
struct Arguments {
  std::string path;
  int iterations = 10;
  int threads = 1;
  int repeats = 5;
  bool check_jacobians = false;
  std::string loss = "none";
  double loss_scale = 1.0;
  bool has_depth_floor = false;
  double depth_floor = 0.0;
};

constexpr const char* kUsage =
    "usage: ceres_ba PROBLEM [--iterations N] [--threads T] [--repeats R] "
    "[--check-jacobians] [--loss none|huber|cauchy] [--loss-scale A] [--depth-floor D]";

Arguments parse_arguments(int argc, char** argv) {
  Arguments a;
  // The whole text must be consumed, so 1.5px is rejected at the p. The finiteness test also turns
  // away inf, nan and overflowing input such as 1e999.
  const auto finite = [](const char* text, const char* name) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(value))
      throw std::runtime_error(std::string(name) + " needs a finite number, got " + text);
    return value;
  };
  // The upper limit keeps the cast to int lossless. Text too large for a long saturates in strtol
  // and so fails the same range test.
  const auto positive = [](const char* text, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 1000000)
      throw std::runtime_error(std::string(name) + " needs a positive integer, got " + text);
    return int(value);
  };
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    // An option that needs a value but comes last matches none of its branches and ends in the
    // unexpected-argument error, so argv is not read past its end.
    const bool has_value = k + 1 < argc;
    if (arg == "--iterations" && has_value) {
      a.iterations = positive(argv[++k], "--iterations");
    } else if (arg == "--threads" && has_value) {
      a.threads = positive(argv[++k], "--threads");
    } else if (arg == "--repeats" && has_value) {
      a.repeats = positive(argv[++k], "--repeats");
    } else if (arg == "--check-jacobians") {
      a.check_jacobians = true;
    } else if (arg == "--loss" && has_value) {
      a.loss = argv[++k];
      if (a.loss != "none" && a.loss != "huber" && a.loss != "cauchy")
        throw std::runtime_error("--loss must be none, huber or cauchy, got " + a.loss);
    } else if (arg == "--loss-scale" && has_value) {
      const char* text = argv[++k];
      a.loss_scale = finite(text, "--loss-scale");
      if (a.loss_scale <= 0.0)
        throw std::runtime_error(std::string("--loss-scale needs a positive number, got ") +
                                 text);
    } else if (arg == "--depth-floor" && has_value) {
      a.depth_floor = finite(argv[++k], "--depth-floor");
      a.has_depth_floor = true;
    } else if (a.path.empty() && arg.rfind("--", 0) != 0) {
      // The rfind call with position 0 is a prefix test, so an argument starting with two dashes
      // is not taken as the path. A second positional argument fails too, since the path is
      // already set.
      a.path = arg;
    } else {
      throw std::runtime_error("unexpected argument " + arg);
    }
  }
  if (a.path.empty()) throw std::runtime_error(kUsage);
  return a;
}

// One loss for every edge, or none (plain least squares). Ceres applies it to
// the squared norm of the edge's two weighted residuals.
std::unique_ptr<ceres::LossFunction> make_loss(const Arguments& a) {
  // Huber leaves the squared norm s unchanged up to the squared scale and grows linearly in the
  // norm beyond it. With scale 1, a weighted residual of norm 3 contributes rho = 2 * 3 - 1 = 5
  // instead of 9.
  if (a.loss == "huber") return std::make_unique<ceres::HuberLoss>(a.loss_scale);
  if (a.loss == "cauchy") return std::make_unique<ceres::CauchyLoss>(a.loss_scale);
  return nullptr;
}

// Unknowns in double precision: one pose row per frame, one inverse depth per
// distinct patch id (slots in ascending id order).
struct Unknowns {
  std::vector<double> poses;
  std::vector<double> depths;
  // Indexed by patch id; -1 marks a patch that no edge uses and that has no entry in depths.
  std::vector<int> slot_of_patch;
};

// The first pass marks the patches that edges name, the second numbers them. With 6 patches and
// ids 5, 2, 5, patch 2 gets slot 0, patch 5 gets slot 1, and depths holds two values.
Unknowns initial_unknowns(const Problem& p) {
  Unknowns u;
  u.poses.assign(p.poses.begin(), p.poses.end());
  u.slot_of_patch.assign(p.patches, -1);
  for (int32_t id : p.ids) u.slot_of_patch[id] = 0;
  for (int k = 0; k < p.patches; ++k) {
    if (u.slot_of_patch[k] < 0) continue;
    // The size before the push is the index the new depth will occupy.
    u.slot_of_patch[k] = int(u.depths.size());
    u.depths.push_back(p.centres[3 * k + 2]);
  }
  return u;
}

// The parameter order must match the block sizes the cost declares, with the depth last; the
// Jacobian check relies on that position to tell depth from pose. The cost is a raw pointer whose
// ownership passes to the Ceres problem when the residual block is added.
struct EdgeBlock {
  ReprojectionCost* cost;
  std::vector<double*> parameters;
};

std::vector<EdgeBlock> edge_blocks(const Problem& p, Unknowns& u) {
  const Camera camera{p.intrinsics[0], p.intrinsics[1], p.intrinsics[2], p.intrinsics[3]};
  std::vector<EdgeBlock> blocks;
  blocks.reserve(p.edges);
  for (int e = 0; e < p.edges; ++e) {
    const int k = p.ids[e];
    const bool same_frame = p.src[e] == p.dst[e];
    auto* cost = new ReprojectionCost(camera, p.centres[3 * k], p.centres[3 * k + 1],
                                      &p.targets[2 * e], &p.weights[2 * e], same_frame);
    // The slot cannot be -1 here, because initial_unknowns numbered every id that appears in an
    // edge.
    double* depth = &u.depths[u.slot_of_patch[k]];
    double* pose_i = &u.poses[7 * p.src[e]];
    double* pose_j = &u.poses[7 * p.dst[e]];
    // Ceres does not accept the same parameter block twice in one residual block, so an edge
    // within one frame passes its pose once and its cost declares two blocks instead of three.
    blocks.push_back({cost, same_frame ? std::vector<double*>{pose_i, depth}
                                       : std::vector<double*>{pose_i, pose_j, depth}});
  }
  return blocks;
}

// Largest difference between the analytic Jacobians and central differences
// taken through the manifold's Plus, relative to each row's magnitude (at
// least 1). Edges masked out at the current values are skipped.
double max_jacobian_error(const std::vector<EdgeBlock>& blocks,
                          const LeftSE3Manifold& manifold) {
  constexpr double kStep = 1e-6;
  double worst = 0.0;
  for (const EdgeBlock& b : blocks) {
    const int n = int(b.parameters.size());
    std::vector<std::vector<double>> analytic(n);
    std::vector<double*> jacobians(n);
    for (int k = 0; k < n; ++k) {
      // Jacobians are row-major with two residual rows: 2 x 7 = 14 entries for a pose, 2 x 1 = 2
      // for the depth.
      analytic[k].resize(k + 1 < n ? 14 : 2);
      jacobians[k] = analytic[k].data();
    }
    double residual[2];
    b.cost->Evaluate(b.parameters.data(), residual, jacobians.data());
    // A masked edge returns exact zeros for its residuals and Jacobians, leaving nothing to
    // compare. An edge whose two weights are zero is skipped by the same test.
    if (residual[0] == 0.0 && residual[1] == 0.0) continue;

    for (int k = 0; k < n; ++k) {
      const bool is_pose = k + 1 < n;
      // Analytic pose rows are 7 wide but only 6 directions are perturbed. The first six columns
      // already hold the tangent derivative and the seventh is zero, so entries compare directly,
      // using a different row stride for each array.
      const int tangent = is_pose ? 6 : 1;
      const int width = is_pose ? 7 : 1;
      std::vector<double> numeric(2 * tangent);
      for (int c = 0; c < tangent; ++c) {
        double plus_minus[2][2];
        for (int side = 0; side < 2; ++side) {
          const double h = side == 0 ? kStep : -kStep;
          std::vector<double> moved(width);
          if (is_pose) {
            double xi[6] = {};
            xi[c] = h;
            manifold.Plus(b.parameters[k], xi, moved.data());
          } else {
            moved[0] = b.parameters[k][0] + h;
          }
          std::vector<const double*> at(b.parameters.begin(), b.parameters.end());
          // Only block k is replaced. For an edge within one frame this moves both ends together,
          // matching the summed source and destination Jacobians the cost writes.
          at[k] = moved.data();
          b.cost->Evaluate(at.data(), plus_minus[side], nullptr);
        }
        for (int r = 0; r < 2; ++r)
          numeric[r * tangent + c] = (plus_minus[0][r] - plus_minus[1][r]) / (2 * kStep);
      }
      for (int r = 0; r < 2; ++r) {
        // With a largest row entry of 400, a deviation of 0.002 counts as 5e-6. Rows whose entries
        // stay below 1 are judged by absolute difference, so tiny derivatives do not inflate the
        // result.
        double scale = 1.0;
        for (int c = 0; c < tangent; ++c)
          scale = std::max(scale, std::abs(analytic[k][r * width + c]));
        for (int c = 0; c < tangent; ++c)
          worst = std::max(worst, std::abs(analytic[k][r * width + c] -
                                           numeric[r * tangent + c]) / scale);
      }
    }
  }
  return worst;
}

ceres::Solver::Options solver_options(const Arguments& a) {
  ceres::Solver::Options o;
  o.minimizer_type = ceres::TRUST_REGION;
  o.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  o.linear_solver_type = ceres::DENSE_SCHUR;
  o.max_num_iterations = a.iterations;
  // Never stop early: every repeat runs the same number of iterations.
  o.function_tolerance = 0.0;
  o.gradient_tolerance = 0.0;
  o.parameter_tolerance = 0.0;
  // Rejected steps shrink the trust region, and Ceres terminates once its radius falls below this
  // minimum.
  o.min_trust_region_radius = 1e-300;
  o.num_threads = a.threads;
  o.logging_type = ceres::SILENT;
  return o;
}

void print_repeat(int repeat, const Problem& p, int free_frames, int depths,
                  double smallest_inverse_depth, const Arguments& a, double seconds,
                  const ceres::Solver::Summary& s) {
  // Entry 0 of the iteration log is the evaluation at the initial values;
  // an empty problem has no log.
  const int iterations = std::max(0, int(s.iterations.size()) - 1);
  int accepted = 0;
  std::string per_iteration;
  // The floor is inserted into the JSON unquoted, so it reads as either null or a number.
  char floor[32] = "null";
  if (a.has_depth_floor) std::snprintf(floor, sizeof floor, "%.17g", a.depth_floor);
  for (size_t k = 1; k < s.iterations.size(); ++k) {
    if (k > 1) per_iteration += ",";
    per_iteration += std::to_string(s.iterations[k].iteration_time_in_seconds);
    accepted += s.iterations[k].step_is_successful;
  }
  std::printf(
      "{\"repeat\":%d,\"frames\":%d,\"free_frames\":%d,\"patches\":%d,\"edges\":%d,"
      "\"threads\":%d,\"loss\":\"%s\",\"loss_scale\":%.17g,\"depth_floor\":%s,"
      "\"iterations\":%d,\"accepted_steps\":%d,"
      "\"seconds_total\":%.9f,\"seconds_per_iteration\":%.9f,"
      "\"preprocessor_seconds\":%.9f,\"minimizer_seconds\":%.9f,"
      "\"minimizer_seconds_per_iteration\":%.9f,\"linear_solver_seconds\":%.9f,"
      "\"jacobian_seconds\":%.9f,\"residual_seconds\":%.9f,"
      "\"ceres_iteration_seconds\":[%s],"
      "\"initial_cost\":%.17g,\"final_cost\":%.17g,\"smallest_inverse_depth\":%.17g,"
      "\"termination\":\"%s\"}\n",
      repeat, p.frames, free_frames, depths, p.edges, a.threads, a.loss.c_str(),
      a.loss == "none" ? 0.0 : a.loss_scale, floor, iterations,
      accepted, seconds, iterations ? seconds / iterations : 0.0,
      s.preprocessor_time_in_seconds, s.minimizer_time_in_seconds,
      iterations ? s.minimizer_time_in_seconds / iterations : 0.0,
      s.linear_solver_time_in_seconds, s.jacobian_evaluation_time_in_seconds,
      s.residual_evaluation_time_in_seconds, per_iteration.c_str(), s.initial_cost,
      s.final_cost, smallest_inverse_depth, ceres::TerminationTypeToString(s.termination_type));
  std::fflush(stdout);
}

int run(const Arguments& a) {
  const Problem p = read_problem(a.path);
  Unknowns u = initial_unknowns(p);
  const Unknowns initial = u;
  LeftSE3Manifold manifold;
  const std::vector<EdgeBlock> blocks = edge_blocks(p, u);

  const std::unique_ptr<ceres::LossFunction> loss = make_loss(a);
  ceres::Problem::Options problem_options;
  // The manifold is a local and the loss belongs to a unique_ptr, so the problem must not delete
  // them. Both are declared before the problem and therefore outlive it. Cost functions keep the
  // default, under which the problem deletes them.
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  for (const EdgeBlock& b : blocks) problem.AddResidualBlock(b.cost, loss.get(), b.parameters);

  // Inverse depths are eliminated first (Schur complement), poses remain.
  auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  // Depths can form the first elimination group because each residual block touches exactly one of
  // them, which makes them mutually independent.
  for (double& d : u.depths) {
    ordering->AddElementToGroup(&d, 0);
    if (a.has_depth_floor) problem.SetParameterLowerBound(&d, 0, a.depth_floor);
  }
  int free_frames = 0;
  for (int f = 0; f < p.frames; ++f) {
    double* pose = &u.poses[7 * f];
    // Adding residual blocks is what registers parameters, so a frame without edges is unknown to
    // the problem, and setting a manifold on it would abort. Such frames are not counted as free
    // either.
    if (!problem.HasParameterBlock(pose)) continue;
    problem.SetManifold(pose, &manifold);
    ordering->AddElementToGroup(pose, 1);
    // Frames before the window still take part in residuals but stay fixed. With frame_begin 2,
    // poses 0 and 1 are held constant.
    if (f < p.frame_begin) {
      problem.SetParameterBlockConstant(pose);
    } else {
      ++free_frames;
    }
  }

  if (a.check_jacobians) {
    const double error = max_jacobian_error(blocks, manifold);
    std::printf("{\"check\":\"jacobians\",\"edges\":%d,\"max_relative_error\":%.3e}\n",
                p.edges, error);
    // Exit status 1 means the Jacobians disagree; errors thrown as exceptions give 2 from main.
    return error < 1e-5 ? 0 : 1;
  }

  ceres::Solver::Options options = solver_options(a);
  options.linear_solver_ordering = ordering;
  std::string why;
  if (!options.IsValid(&why)) throw std::runtime_error("invalid solver options: " + why);

  for (int repeat = 0; repeat < a.repeats; ++repeat) {
    // In place: the problem holds pointers into these buffers.
    std::copy(initial.poses.begin(), initial.poses.end(), u.poses.begin());
    std::copy(initial.depths.begin(), initial.depths.end(), u.depths.begin());
    ceres::Solver::Summary summary;
    const auto start = std::chrono::steady_clock::now();
    ceres::Solve(options, &problem, &summary);
    const auto stop = std::chrono::steady_clock::now();
    // Running out of iterations is reported as no convergence, which is the expected end here and
    // is accepted.
    if (summary.termination_type == ceres::FAILURE)
      throw std::runtime_error("solve failed: " + summary.message);
    const double smallest =
        u.depths.empty() ? 0.0 : *std::min_element(u.depths.begin(), u.depths.end());
    print_repeat(repeat, p, free_frames, int(u.depths.size()), smallest, a,
                 std::chrono::duration<double>(stop - start).count(), summary);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_arguments(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ceres_ba: %s\n", e.what());
    return 2;
  }
}
