// Gauss-Newton bundle adjustment of poses and inverse depths.
//
// With B = pose_hessian, G = pose_depth_hessian, D = depth_hessian, λ = damping, v = pose_rhs,
// u = depth_rhs and Q = diag(1 / (D + λ)), each iteration solves
//   (S + diag(1e-4·S_ii + 1)) · Δx = v − G·Q·u,   S = B − G·Q·Gᵀ,
//   Δz = Q · (u − Gᵀ·Δx),
// the Schur complement of [[B, G], [Gᵀ, diag(D + λ)]] · (Δx, Δz) = (v, u) with the pose part
// damped after the elimination, then applies T ← Exp(Δx)·T and d ← d + Δz.
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "backends/backend.h"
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

// Whether an error of the tensor library is a failed allocation: CUDA's caching allocator raises
// OutOfMemoryError, the CPU allocator a plain error in its own words.
bool allocation_failed(const c10::Error& error) {
  return dynamic_cast<const c10::OutOfMemoryError*>(&error) != nullptr ||
         error.msg().find("DefaultCPUAllocator: can't allocate memory") != std::string::npos;
}

// Runs `step`. A failed allocation in it, the tensor library's or tessvar's own, raises the
// MemoryError "forward: <failed>[: <the allocator's words>]; <kept>"; `failed` says what was being
// allocated, for how many frames, patches and edges, and how much where the allocator does not.
// Both texts are made only on failure: `failed` and `kept` are callables returning them.
template <typename Failed, typename Kept, typename Step>
auto reporting_memory(Failed&& failed, Kept&& kept, Step&& step) {
  try {
    return step();
  } catch (const SolveMemoryError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw SolveMemoryError("forward: " + failed() + "; " + kept());
  } catch (const c10::Error& error) {
    if (!allocation_failed(error)) throw;
    const std::string words = error.what_without_backtrace();
    const size_t own = words.find("DefaultCPUAllocator");  // after the enforce-failure prefix
    throw SolveMemoryError("forward: " + failed() + ": " +
                           words.substr(own == std::string::npos ? 0 : own) + "; " + kept());
  }
}

// Raises the error of a failed iteration: a factorisation that failed, or increments that are not
// finite, which are applied no more than a failed factorisation's.
void raise_failure(const IterationFailure& failure, int iterations, int64_t N, int64_t M) {
  const int k = failure.iteration;
  if (k == 0) return;
  TORCH_CHECK_LINALG(failure.factorisation.empty(), "forward: iteration ", k, " of ", iterations,
                     " could not factorise the reduced pose system; ", kept(k), ": ",
                     failure.factorisation);
  std::string which;
  if (failure.bad_poses > 0)
    which = std::to_string(failure.bad_poses) + " of " + std::to_string(6 * N) +
            " pose increments (pose_update)";
  if (failure.bad_depths > 0)
    which += std::string(which.empty() ? "" : " and ") + std::to_string(failure.bad_depths) +
             " of " + std::to_string(M) + " inverse-depth increments (depth_update)";
  TORCH_CHECK_LINALG(false, "forward: iteration ", k, " of ", iterations, " gave ", which,
                     " that are not finite; ", kept(k));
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
  const int64_t edges = src_frames.size(0);
  const int64_t K = patches.size(0);
  const auto before_call = [] { return kept(1); };

  // Compact copies of the read-only arguments that need them, the index checks and the patch
  // slots.
  const auto set_up = [&] {
    return "not enough memory to set up " + std::to_string(frame_end - frame_begin) +
           " free frames, " + std::to_string(K) + " patches and " + std::to_string(edges) +
           " edges";
  };
  at::Tensor active_patches, patch_slot;
  reporting_memory(set_up, before_call, [&] {
    intrinsics = check::addressable_copy(intrinsics.view({-1, 4}));
    targets = check::addressable_copy(targets.view({-1, 2}));
    weights = check::addressable_copy(weights.view({-1, 2}));
    src_frames = check::addressable_copy(src_frames);
    dst_frames = check::addressable_copy(dst_frames);
    patch_ids = check::addressable_copy(patch_ids);

    // Only the first E entries of dst_frames and patch_ids belong to edges. Edges may name fixed
    // frames below frame_begin, but no frame at or beyond frame_end.
    const at::Tensor edge_patch_ids = patch_ids.narrow(0, 0, edges);
    const std::string window = "frame_end is " + std::to_string(frame_end);
    const IndexSummary summary = check::index_ranges(
        {{{"src_frames", src_frames}, frame_end, window},
         {{"dst_frames", dst_frames.narrow(0, 0, edges)}, frame_end, window},
         {{"patch_ids", edge_patch_ids}, K, "patches has " + std::to_string(K) + " patches"}},
        edge_patch_ids, K);
    std::tie(active_patches, patch_slot) = distinct_patches(summary, edge_patch_ids, K);
  });
  const int M = static_cast<int>(active_patches.size(0));
  TORCH_CHECK_VALUE(damping.size(0) == 1 || damping.size(0) == M, "damping has ",
                    damping.size(0), " entries but must have 1 or ", M,
                    " (one per distinct patch id)");
  const int N = frame_end - frame_begin;

  check::advance_versions(poses, patches);
  if (iterations <= 0) return {};

  const Problem problem{poses,      patches,    intrinsics,     targets,    weights,
                        damping,    src_frames, dst_frames,     patch_ids,  active_patches,
                        patch_slot, frame_begin, frame_end};
  const auto solve = [&] { return solve_memory(poses, N, M, edges); };
  const std::unique_ptr<Iterations> solver = reporting_memory(
      [&] { return "not enough memory for " + solve(); }, before_call,
      [&] { return make_iterations(problem); });
  for (int iteration = 1; iteration <= iterations; iteration++) {
    raise_pending_signals();
    const auto failed = [&] {
      return "iteration " + std::to_string(iteration) + " of " + std::to_string(iterations) +
             " ran out of memory in " + solve();
    };
    try {
      reporting_memory(failed, [&] { return kept(iteration); }, [&] { solver->run(iteration); });
    } catch (const SolveMemoryError&) {
      raise_failure(solver->failure(), iterations, N, M);  // an earlier iteration's comes first
      throw;
    }
  }
  raise_failure(solver->failure(), iterations, N, M);
  return {};
}

}  // namespace tessvar
