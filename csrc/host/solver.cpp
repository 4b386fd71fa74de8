// Gauss-Newton bundle adjustment of poses and inverse depths.
//
// With B = pose_hessian, G = pose_depth_hessian, D = depth_hessian, λ = damping, v = pose_rhs,
// u = depth_rhs and Q = diag(1 / (D + λ)), each iteration solves
//   (S + diag(1e-4·S_ii + 1)) · Δx = v − G·Q·u,   S = B − G·Q·Gᵀ,
//   Δz = Q · (u − Gᵀ·Δx),
// the Schur complement of [[B, G], [Gᵀ, diag(D + λ)]] · (Δx, Δz) = (v, u) with the pose part
// damped after the elimination, then applies T ← Exp(Δx)·T and d ← d + Δz.
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/_unique.h>
#include <ATen/ops/cholesky_solve.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/eye.h>
#include <ATen/ops/isfinite.h>
#include <ATen/ops/linalg_cholesky.h>
#include <ATen/ops/logical_not.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/stack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "backends/backend.h"
#include "backends/cpu/block_system.h"
#include "backends/cpu/patch_slots.h"
#include "checks.h"
#include "dense_system.h"
#include "interrupt.h"
#include "ops.h"
#include "plain_dispatch.h"

namespace tessvar {

NormalEquations allocate_normal_equations(int N, int M, const at::TensorOptions& options) {
  return {at::empty({6 * N, 6 * N}, options), at::empty({6 * N, M}, options),
          at::empty({M}, options), at::empty({6 * N}, options), at::empty({M}, options)};
}

void assemble(NormalEquations& system, const at::Tensor& poses, const at::Tensor& patches,
              const at::Tensor& intrinsics, const at::Tensor& targets, const at::Tensor& weights,
              const at::Tensor& src_frames, const at::Tensor& dst_frames,
              const at::Tensor& patch_ids, const at::Tensor& patch_slot, int frame_begin) {
  system.pose_hessian.zero_();
  system.pose_depth_hessian.zero_();
  system.depth_hessian.zero_();
  system.pose_rhs.zero_();
  system.depth_rhs.zero_();
  launch_assembly(poses, patches, intrinsics, targets, weights, src_frames, dst_frames, patch_ids,
                  patch_slot, system.pose_hessian, system.pose_depth_hessian,
                  system.depth_hessian, system.pose_rhs, system.depth_rhs, frame_begin);
}

namespace {

// What the index values decide, on the views; dst_frames and patch_ids are the first E entries.
// Edges may name fixed frames below frame_begin, but no frame at or beyond frame_end.
void check_indices(const at::Tensor& patches, const at::Tensor& src_frames,
                   const at::Tensor& dst_frames, const at::Tensor& patch_ids, int frame_end) {
  const int64_t edges = src_frames.size(0);
  const std::string window = "frame_end is " + std::to_string(frame_end);
  check::index_range({"src_frames", src_frames}, frame_end, window);
  check::index_range({"dst_frames", dst_frames.narrow(0, 0, edges)}, frame_end, window);
  check::index_range({"patch_ids", patch_ids.narrow(0, 0, edges)}, patches.size(0),
                     "patches has " + std::to_string(patches.size(0)) + " patches");
}

// What poses and patches hold when iteration `iteration` (counted from 1) fails.
std::string kept(int iteration) {
  if (iteration == 1) return "poses and patches keep their values from before the call";
  return "poses and patches keep the values of iteration " + std::to_string(iteration - 1);
}

// A failed allocation, saying what it was for and how much it needed; Python sees a MemoryError.
struct SolveMemoryError : std::bad_alloc {
  std::string message;
  explicit SolveMemoryError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
};

std::string gibibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
  return text;
}

// What the solve of N free frames and M patches allocates, and how much of it the sizes alone
// decide: on the CPU an amount per edge, free frame and patch, and per stored 6 × 6 block of the
// reduced pose system, of which there are N to N(N + 1) / 2 as the edges, the patches and the
// factorisation's fill join the frames, so a range; on a GPU the five dense float32 buffers.
std::string solve_memory(bool cpu, int64_t N, int64_t M, int64_t E) {
  const std::string problem = std::to_string(N) + " free frames, " + std::to_string(M) +
                              " patches and " + std::to_string(E) + " edges";
  if (cpu) {
    const auto amount = [](double bytes) {
      if (bytes >= 1024.0 * 1024.0 * 1024.0) return gibibytes(bytes);
      char text[32];
      std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
      return std::string(text);
    };
    // An edge takes 92 bytes, and 736 more for the sums of its frame pair when no other edge
    // shares the pair.
    const double fewest = 92.0 * E + 90.0 * N + 32.0 * M + 196.0 * N;
    const double most = 828.0 * E + 90.0 * N + 32.0 * M + 196.0 * N * (N + 1) / 2;
    return "the CPU solve of " + problem + ": at least " + amount(fewest) + " and at most " +
           amount(most) + " (92 to 828 bytes per edge as the edges share frame pairs, 90 per "
           "free frame, 32 per patch, and 196 per stored 6 × 6 block of the reduced pose system: "
           "one per free frame up to one per pair of them)";
  }
  return "the dense normal equations of " + problem + ": " +
         gibibytes(4.0 * (36.0 * N * N + 6.0 * N * M + 2.0 * M + 6.0 * N));
}

// The ascending distinct patch ids of the edges and each edge's position among them: on the CPU
// layer from a table of the ids, otherwise the tensor library's sorted unique.
std::pair<at::Tensor, at::Tensor> distinct_patches(const at::Tensor& poses,
                                                   const at::Tensor& patch_ids, int64_t patches) {
  if (uses_cpu_layer(poses)) return cpu::patch_slots(patch_ids, patches);
  auto [active, slot] = at::_unique(patch_ids, true, true);
  return {active, slot};
}

// Numbers of NaN and infinite entries of two float32 tensors. On the CPU a plain pass: a parallel
// region of the tensor library would have its threads wait for each other on a busy machine. On
// a GPU the library's reductions and one small transfer.
std::pair<int64_t, int64_t> non_finite(const at::Tensor& a, const at::Tensor& b) {
  if (a.is_cpu()) {
    const auto count = [](const at::Tensor& x) {
      const at::Tensor dense = x.contiguous();
      const float* v = dense.const_data_ptr<float>();
      return static_cast<int64_t>(
          std::count_if(v, v + dense.numel(), [](float x) { return !std::isfinite(x); }));
    };
    return {count(a), count(b)};
  }
  const auto count = [](const at::Tensor& x) { return at::logical_not(at::isfinite(x)).sum(); };
  const at::Tensor counts = at::stack({count(a), count(b)}).cpu();
  return {counts.const_data_ptr<int64_t>()[0], counts.const_data_ptr<int64_t>()[1]};
}

// The increments of `iteration` (counted from 1) are applied only when every entry is finite;
// otherwise the call fails as a failed factorisation does, before anything of it is written.
// One small transfer per iteration when the increments live on a GPU.
void check_increments(int iteration, int iterations, const at::Tensor& pose_update,
                      const at::Tensor& depth_update) {
  const auto [bad_poses, bad_depths] = non_finite(pose_update, depth_update);
  if (bad_poses == 0 && bad_depths == 0) return;
  std::string which;
  if (bad_poses > 0)
    which = std::to_string(bad_poses) + " of " + std::to_string(pose_update.numel()) +
            " pose increments (pose_update)";
  if (bad_depths > 0)
    which += std::string(which.empty() ? "" : " and ") + std::to_string(bad_depths) + " of " +
             std::to_string(depth_update.numel()) + " inverse-depth increments (depth_update)";
  TORCH_CHECK_LINALG(false, "forward: iteration ", iteration, " of ", iterations, " gave ", which,
                     " that are not finite; ", kept(iteration));
}

// One iteration on the dense buffers: assembly, elimination, regularisation, factorisation and
// solve with the tensor library's operations, in the order the design fixes.
Increments dense_step(NormalEquations& system, const at::Tensor& poses, const at::Tensor& patches,
                      const at::Tensor& intrinsics, const at::Tensor& targets,
                      const at::Tensor& weights, const at::Tensor& damping,
                      const at::Tensor& src_frames, const at::Tensor& dst_frames,
                      const at::Tensor& patch_ids, const at::Tensor& patch_slot,
                      int frame_begin) {
  assemble(system, poses, patches, intrinsics, targets, weights, src_frames, dst_frames,
           patch_ids, patch_slot, frame_begin);
  const int N = static_cast<int>(system.pose_rhs.size(0) / 6);
  const int M = static_cast<int>(system.depth_rhs.size(0));
  const at::Tensor& pose_hessian = system.pose_hessian;
  const at::Tensor& pose_depth_hessian = system.pose_depth_hessian;
  const at::Tensor v = system.pose_rhs.view({6 * N, 1});
  const at::Tensor u = system.depth_rhs.view({M, 1});
  const at::Tensor depth_hessian_inverse = 1.0 / (system.depth_hessian + damping).view({1, M});

  if (N == 0) return {at::empty({0, 6}, v.options()),
                      (depth_hessian_inverse.transpose(0, 1) * u).view({M})};

  const at::Tensor scaled_pose_depth_hessian = pose_depth_hessian * depth_hessian_inverse;
  at::Tensor reduced_hessian =
      pose_hessian - at::matmul(scaled_pose_depth_hessian, pose_depth_hessian.transpose(0, 1));
  const at::Tensor reduced_rhs = v - at::matmul(scaled_pose_depth_hessian, u);
  const at::Tensor identity = at::eye(6 * N, v.options());
  reduced_hessian += identity * (1e-4 * reduced_hessian + 1.0);
  const at::Tensor reduced_factor = at::linalg_cholesky(reduced_hessian, false);
  const at::Tensor pose_update = at::cholesky_solve(reduced_rhs, reduced_factor, false);
  const at::Tensor depth_update =
      depth_hessian_inverse.transpose(0, 1) *
      (u - at::matmul(pose_depth_hessian.transpose(0, 1), pose_update));
  return {pose_update.view({N, 6}), depth_update.view({M})};
}

}  // namespace

std::vector<at::Tensor> tessvar(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                                at::Tensor targets, at::Tensor weights, at::Tensor damping,
                                at::Tensor src_frames, at::Tensor dst_frames,
                                at::Tensor patch_ids, int frame_begin, int frame_end,
                                int iterations) {
  const PlainDispatch plain;
  check::forward_arguments(poses, patches, intrinsics, targets, weights, damping, src_frames,
                           dst_frames, patch_ids, frame_begin, frame_end);
  const int patch_size = static_cast<int>(patches.size(3));
  poses = poses.view({-1, 7});
  patches = patches.view({-1, 3, patch_size, patch_size});
  intrinsics = check::addressable_copy(intrinsics.view({-1, 4}));
  targets = check::addressable_copy(targets.view({-1, 2}));
  weights = check::addressable_copy(weights.view({-1, 2}));
  src_frames = check::addressable_copy(src_frames);
  dst_frames = check::addressable_copy(dst_frames);
  patch_ids = check::addressable_copy(patch_ids);
  check_indices(patches, src_frames, dst_frames, patch_ids, frame_end);

  // Only the first E entries of patch_ids belong to edges.
  const int64_t edges = src_frames.size(0);
  const at::Tensor edge_patch_ids = patch_ids.narrow(0, 0, edges);
  const auto [active_patches, patch_slot] = distinct_patches(poses, edge_patch_ids, patches.size(0));
  const int M = static_cast<int>(active_patches.size(0));
  TORCH_CHECK_VALUE(damping.size(0) == 1 || damping.size(0) == M, "damping has ",
                    damping.size(0), " entries but must have 1 or ", M,
                    " (one per distinct patch id)");
  const int N = frame_end - frame_begin;

  check::updating(poses, patches);

  const auto options = poses.options();
  const bool cpu = uses_cpu_layer(poses);
  // The CPU layer solves block-sparse; the CUDA kernels fill the dense buffers, which the tensor
  // library's products and factorisation solve.
  std::optional<cpu::IterationSolver> cpu_solver;
  std::optional<NormalEquations> system;
  try {
    if (!cpu)
      system = allocate_normal_equations(N, M, options);
    else if (iterations > 0)
      cpu_solver.emplace(src_frames, dst_frames, patch_slot, frame_begin, N, M, options);
  } catch (const std::bad_alloc&) {
    throw SolveMemoryError("forward: not enough memory for " + solve_memory(cpu, N, M, edges) +
                           "; poses and patches keep their values from before the call");
  }

  for (int iteration = 1; iteration <= iterations; iteration++) {
    raise_pending_signals();
    Increments step;
    try {
      step = cpu_solver ? cpu_solver->step(poses, patches, intrinsics, targets, weights, damping,
                                           src_frames, dst_frames, patch_ids)
                        : dense_step(*system, poses, patches, intrinsics, targets, weights,
                                     damping, src_frames, dst_frames, patch_ids, patch_slot,
                                     frame_begin);
    } catch (const c10::LinAlgError& error) {
      TORCH_CHECK_LINALG(false, "forward: iteration ", iteration, " of ", iterations,
                         " could not factorise the reduced pose system; ", kept(iteration), ": ",
                         error.what_without_backtrace());
    } catch (const std::bad_alloc&) {
      throw SolveMemoryError("forward: iteration " + std::to_string(iteration) + " of " +
                             std::to_string(iterations) + " ran out of memory in " +
                             solve_memory(cpu, N, M, edges) + "; " + kept(iteration));
    }
    check_increments(iteration, iterations, step.pose_update, step.depth_update);
    if (N > 0) launch_pose_retr(frame_begin, frame_end, poses, step.pose_update);
    launch_patch_retr(active_patches, patches, step.depth_update);
  }
  return {};
}

}  // namespace tessvar
