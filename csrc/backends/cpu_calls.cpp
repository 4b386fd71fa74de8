// The CPU layer's side of a forward call: index summaries by plain passes, the block-sparse
// iterations with their failures known at once, and what they allocate.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "backend.h"
#include "cpu/block_system.h"
#include "cpu/instruction_set.h"
#include "cpu/parallel.h"
#include "cpu/patch_slots.h"

namespace tessvar {
namespace cpu {
namespace {

// Entries per chunk of the pass below: a fraction of a nanosecond each where it is vectorised.
constexpr int64_t kExtremesGrain = grain_of(0.3);

// Lowest and highest of data[first .. last), by a loop the compiler vectorises.
inline std::pair<int64_t, int64_t> contiguous_extremes(const int64_t* data, int64_t first,
                                                       int64_t last) {
  int64_t low = data[first], high = data[first];
  for (int64_t i = first; i < last; i++) {
    low = data[i] < low ? data[i] : low;
    high = data[i] > high ? data[i] : high;
  }
  return {low, high};
}

// Lowest and highest value of a non-empty one-dimensional int64 tensor: a plain pass over the
// storage, through the tensor's own strides, in chunks on the pool (min and max give the same
// whatever the split).
std::pair<int64_t, int64_t> extremes(const at::Tensor& x) {
  const int64_t* data = x.const_data_ptr<int64_t>();
  const int64_t stride = x.stride(0), n = x.size(0);
  std::vector<std::pair<int64_t, int64_t>> parts((n + kExtremesGrain - 1) / kExtremesGrain);
  parallel_for(0, n, kExtremesGrain, [&](int64_t first, int64_t last) {
    std::pair<int64_t, int64_t>& part = parts[first / kExtremesGrain];
    if (stride == 1) {
      run_widest([&] { part = contiguous_extremes(data, first, last); });
      return;
    }
    part = {data[first * stride], data[first * stride]};
    for (int64_t i = first; i < last; i++)
      part = {std::min(part.first, data[i * stride]), std::max(part.second, data[i * stride])};
  });
  std::pair<int64_t, int64_t> all = parts[0];
  for (const auto& [low, high] : parts)
    all = {std::min(all.first, low), std::max(all.second, high)};
  return all;
}

// Entries of a float32 tensor that are NaN or infinite. A plain pass: a parallel region of the
// tensor library would have its threads wait for each other on a busy machine.
int64_t non_finite(const at::Tensor& x) {
  const at::Tensor dense = x.contiguous();
  const float* v = dense.const_data_ptr<float>();
  return static_cast<int64_t>(
      std::count_if(v, v + dense.numel(), [](float x) { return !std::isfinite(x); }));
}

class BlockIterations : public Iterations {
 public:
  explicit BlockIterations(const Problem& problem)
      : p_(problem),
        solver_(p_.src_frames, p_.dst_frames, p_.patch_slot, p_.frame_begin,
                p_.frame_end - p_.frame_begin, static_cast<int>(p_.active_patches.size(0)),
                p_.poses.options()) {}

  void run(int iteration) override {
    if (failure_.iteration != 0) return;
    Increments step;
    try {
      step = solver_.step(p_.poses, p_.patches, p_.intrinsics, p_.targets, p_.weights,
                          p_.damping, p_.src_frames, p_.dst_frames, p_.patch_ids);
    } catch (const c10::LinAlgError& error) {
      failure_ = {iteration, error.what_without_backtrace(), 0, 0};
      return;
    }
    const int64_t bad_poses = non_finite(step.pose_update);
    const int64_t bad_depths = non_finite(step.depth_update);
    if (bad_poses > 0 || bad_depths > 0) {
      failure_ = {iteration, "", bad_poses, bad_depths};
      return;
    }
    if (p_.frame_end > p_.frame_begin)
      launch_pose_retr(p_.frame_begin, p_.frame_end, p_.poses, step.pose_update);
    launch_patch_retr(p_.active_patches, p_.patches, step.depth_update);
  }

  IterationFailure failure() override { return failure_; }

 private:
  Problem p_;
  IterationSolver solver_;
  IterationFailure failure_;
};

}  // namespace

std::unique_ptr<Iterations> make_iterations(const Problem& problem) {
  return std::make_unique<BlockIterations>(problem);
}

// An amount per edge, free frame and patch, and per stored 6 × 6 block of the reduced pose
// system, of which there are N to N(N + 1) / 2 as the edges, the patches and the factorisation's
// fill join the frames, so a range.
std::string solve_memory(int64_t N, int64_t M, int64_t E) {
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
  return "the CPU solve of " + std::to_string(N) + " free frames, " + std::to_string(M) +
         " patches and " + std::to_string(E) + " edges: at least " + amount(fewest) +
         " and at most " + amount(most) + " (92 to 828 bytes per edge as the edges share frame "
         "pairs, 90 per free frame, 32 per patch, and 196 per stored 6 × 6 block of the reduced "
         "pose system: one per free frame up to one per pair of them)";
}

IndexSummary summarise_indices(const std::vector<at::Tensor>& indices,
                               const at::Tensor& /*patch_ids*/, int64_t /*patches*/) {
  IndexSummary summary;
  for (const at::Tensor& x : indices)
    summary.extremes.push_back(x.numel() == 0 ? std::pair<int64_t, int64_t>{0, 0} : extremes(x));
  return summary;
}

std::pair<at::Tensor, at::Tensor> distinct_patches(const IndexSummary& /*summary*/,
                                                   const at::Tensor& patch_ids, int64_t patches) {
  return patch_slots(patch_ids, patches);
}

}  // namespace cpu
}  // namespace tessvar
