// Bench-only module: one CPU iteration of forward, stage by stage, with each stage's minimum work
// in floating-point operations and the part of it that threads share, and the rate of the CPU
// layer's 8-lane arithmetic. Built by bench/stages.py against the installed library.
#include <torch/extension.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "backends/backend.h"
#include "backends/cpu/accessors.h"
#include "backends/cpu/block_system.h"
#include "backends/cpu/instruction_set.h"
#include "backends/cpu/patch_slots.h"
#include "backends/cpu/thread_pool.h"

namespace {

namespace cpu = tessvar::cpu;
using Clock = std::chrono::steady_clock;

// Minimum work of one edge's linearisation, its relative pose taken once per frame pair: the
// source ray and its transfer (40), the clamped reciprocal depth and the projection (9), the
// residual and the mask (15), the Jacobians of the destination pose and the depth (44), and the
// source Jacobians as the adjoint of the pair applied as a 6 × 6 matrix of 27 nonzero entries
// (2 · 48). The body applies the adjoint in the cross-product form (216), which the floor does
// not count.
constexpr double kLinearizeFlops = 40 + 9 + 15 + 44 + 2 * 48;
// The relative pose of a frame pair.
constexpr double kRelativePoseFlops = 61;

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x.empty() ? 0.0 : x[x.size() / 2];
}

// A contiguous copy made on the calling thread: a parallel copy of the tensor library would
// leave its OpenMP threads spinning into the next stage's timing.
at::Tensor plain_copy(const at::Tensor& x) {
  const at::Tensor source = x.contiguous();
  at::Tensor copy = at::empty_like(source);
  std::memcpy(copy.data_ptr(), source.const_data_ptr(), source.nbytes());
  return copy;
}

// The 6 × 6 products of G·Q·Gᵀ, summed over the block rows.
int64_t schur_products(const cpu::BlockStructure& st) {
  int64_t products = 0;
  for (const int64_t row : st.row_products) products += row;
  return products;
}

// Whether the edge at each position contributes, by the scalar body of the linearisation, which
// does the operations of the layer's lanes; inputs as stage_times' views.
std::vector<bool> contributing(const cpu::BlockStructure& st, const at::Tensor& poses,
                               const at::Tensor& patches, const at::Tensor& intrinsics,
                               const at::Tensor& targets, const at::Tensor& weights,
                               const at::Tensor& src_frames, const at::Tensor& dst_frames,
                               const at::Tensor& patch_ids) {
  const auto poses_a = cpu::acc<float, 2>(poses);
  const auto patches_a = cpu::acc<float, 4>(patches);
  const auto targets_a = cpu::acc<float, 2>(targets);
  const auto weights_a = cpu::acc<float, 2>(weights);
  const auto src_a = cpu::acc<int64_t, 1>(src_frames);
  const auto dst_a = cpu::acc<int64_t, 1>(dst_frames);
  const auto ids_a = cpu::acc<int64_t, 1>(patch_ids);
  const tessvar::Camera cam = tessvar::camera_of(cpu::acc<float, 2>(intrinsics));
  std::vector<bool> contributes(st.edges);
  for (int64_t p = 0; p < st.edges; p++) {
    tessvar::EdgeTerms terms;
    contributes[p] = tessvar::linearize_edge(st.edge_of[p], poses_a, patches_a, cam, targets_a,
                                             weights_a, src_a, dst_a, ids_a, terms);
  }
  return contributes;
}

// Minimum work of the stages, from the structure and the edges that contribute. "linearize" is
// the pass over the runs of one frame pair that linearises and sums each run's blocks;
// "accumulate" sums the runs' blocks and the edges' shares per frame and per patch slot.
std::map<std::string, double> stage_flops(const cpu::BlockStructure& st,
                                          const std::vector<bool>& contributes) {
  double linearize = kRelativePoseFlops * st.runs(), accumulate = 0;
  for (int64_t e = 0; e < st.edges; e++) {
    linearize += kLinearizeFlops;
    if (!contributes[e]) continue;
    const int sides = (st.src_offset[e] >= 0) + (st.dst_offset[e] >= 0);
    const bool cross = st.src_offset[e] >= 0 && st.dst_offset[e] >= 0;
    // Per free side and component: the weighted row (6), the own block's upper triangle (21
    // products and sums), the right-hand side (6 and 6), the pose-depth share (6, then 6 sums of
    // the two components); one cross block (36 products and sums per component); the weighted
    // residuals and the depth shares (2 + 8).
    linearize += sides * (2 * (6 + 42 + 12 + 6) + 6) + (cross ? 2 * 72 : 0) + 10;
    // Per free side its pose-depth share into its block (6), and the depth entries (2).
    accumulate += 6 * sides + 2;
  }
  for (int64_t r = 0; r < st.runs(); r++) {
    const int64_t p = st.run_begin[r];
    const int sides = (st.src_offset[p] >= 0) + (st.dst_offset[p] >= 0);
    // A run's own blocks and right-hand sides, and its cross block, into the frames' sums.
    accumulate += sides * 27 + (sides == 2 ? 36 : 0);
  }
  const double pairs = static_cast<double>(schur_products(st));
  const double blocks = static_cast<double>(st.stored_blocks());
  const double depth_blocks = static_cast<double>(st.block_frame.size());
  // Q (2 per slot) and G·Q (6 per pose-depth block), formed as the slots are summed.
  accumulate += 6 * depth_blocks + 2 * st.slots;
  double factorize = 0;
  for (int k = 0; k < st.frames; k++) {
    const double right = static_cast<double>(st.row_begin[k + 1] - st.row_begin[k] - 1);
    factorize += 91 + 216 * right + (432 + 36) * right * (right + 1) / 2;
  }
  return {{"linearize", linearize},
          {"accumulate", accumulate},
          {"eliminate", 72 * pairs + 36 * blocks + 12 * depth_blocks + 3 * 6 * st.frames},
          {"factorize", factorize},
          {"solve", 144 * blocks + 12 * depth_blocks + 3 * st.slots}};
}

// Median seconds of each stage of one iteration over `repeats` runs around the same poses,
// the once-per-call stages included, and each stage's minimum work.
py::dict stage_times(at::Tensor poses, at::Tensor patches, at::Tensor intrinsics,
                     at::Tensor targets, at::Tensor weights, at::Tensor damping,
                     at::Tensor src_frames, at::Tensor dst_frames, at::Tensor patch_ids,
                     int frame_begin, int frame_end, int repeats) {
  const int64_t P = patches.size(3);
  poses = poses.view({-1, 7});
  patches = patches.view({-1, 3, P, P});
  intrinsics = intrinsics.view({-1, 4});
  targets = targets.view({-1, 2});
  weights = weights.view({-1, 2});
  const int N = frame_end - frame_begin;
  std::map<std::string, std::vector<double>> seconds, shared;
  // Each stage's time, and of it the time in parts of more than one chunk (that threads share).
  const auto timed = [&](const char* stage, const auto& run) {
    const double parallel_before = cpu::parallel_stage_seconds();
    const auto start = Clock::now();
    run();
    seconds[stage].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    shared[stage].push_back(cpu::parallel_stage_seconds() - parallel_before);
  };
  // The once-per-call stages too are timed `repeats` times; the last results are kept, each
  // earlier one freed outside the timing.
  at::Tensor active, slot;
  cpu::BlockStructure st;
  for (int r = 0; r < repeats; r++) {
    std::pair<at::Tensor, at::Tensor> slots;
    timed("unique", [&] { slots = cpu::patch_slots(patch_ids, patches.size(0)); });
    std::tie(active, slot) = slots;
    const int M = static_cast<int>(active.size(0));
    cpu::BlockStructure fresh;
    timed("structure",
          [&] { fresh = cpu::block_structure(src_frames, dst_frames, slot, frame_begin, N, M); });
    st = std::move(fresh);
  }
  const int M = static_cast<int>(active.size(0));
  std::optional<cpu::BlockSystem> buffers;
  for (int r = 0; r < repeats; r++) {
    buffers.reset();
    timed("system", [&] { buffers.emplace(st); });
  }
  cpu::BlockSystem& system = *buffers;
  const at::Tensor pose_update = at::empty({N, 6}), depth_update = at::empty({M});
  for (int r = 0; r < repeats; r++) {
    timed("linearize", [&] {
      cpu::linearize(st, system, poses, patches, intrinsics, targets, weights, src_frames,
                     dst_frames, patch_ids);
    });
    timed("accumulate", [&] { cpu::accumulate(st, system, damping); });
    timed("eliminate", [&] { cpu::eliminate(st, system); });
    timed("factorize", [&] { cpu::factorize(st, system); });
    timed("solve", [&] { cpu::solve(st, system, pose_update, depth_update); });
    const at::Tensor moved_poses = plain_copy(poses), moved_patches = plain_copy(patches);
    timed("retract", [&] {
      if (N > 0) tessvar::launch_pose_retr(frame_begin, frame_end, moved_poses, pose_update);
      tessvar::launch_patch_retr(active, moved_patches, depth_update);
    });
  }
  py::dict out, medians, shared_medians, flops;
  for (const auto& [stage, values] : seconds) medians[py::str(stage)] = median(values);
  for (const auto& [stage, values] : shared) shared_medians[py::str(stage)] = median(values);
  const std::vector<bool> contributes = contributing(st, poses, patches, intrinsics, targets,
                                                     weights, src_frames, dst_frames, patch_ids);
  for (const auto& [stage, work] : stage_flops(st, contributes)) flops[py::str(stage)] = work;
  out["seconds"] = medians;
  out["shared_seconds"] = shared_medians;
  out["flops"] = flops;
  out["stored_blocks"] = st.stored_blocks();
  out["schur_products"] = schur_products(st);
  return out;
}

// Independent sums of the rate kernel: more than the latency of a vector add times the adds a
// core starts per cycle (4 × 1 here, as every add waits for its multiply; 3 × 2 on cores with
// two add and two multiply pipes), so that it runs at the core's throughput, not at the latency
// of a chain of adds.
constexpr int kRateSums = 12;

// Floating-point operations per second of the CPU layer's arithmetic on the calling thread: 8-lane
// loads, multiplies and adds, separate (no FMA, as in every loop of the layer), in its widest
// build, into kRateSums independent sums.
double kernel_rate(int64_t rounds) {
  alignas(32) float x[kRateSums][cpu::kLanes];
  for (int i = 0; i < kRateSums; i++)
    for (int c = 0; c < cpu::kLanes; c++) x[i][c] = 1e-3f * (1 + i + c);
  alignas(32) float out[kRateSums][cpu::kLanes];
  const auto start = Clock::now();
  cpu::run_widest([&] {
    cpu::Lanes sum[kRateSums] = {};
    const cpu::Lanes y = cpu::load_lanes(x[0]);
    const float(*from)[cpu::kLanes] = x;
    for (int64_t round = 0; round < rounds; round++) {
      // The compiler cannot see where `from` points, so it loads and multiplies anew each round.
      __asm__ volatile("" : "+r"(from));
      for (int i = 0; i < kRateSums; i++) sum[i] += cpu::load_lanes(from[i]) * y;
    }
    for (int i = 0; i < kRateSums; i++) cpu::store_lanes(out[i], sum[i]);
  });
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  volatile float sink = out[0][0];
  (void)sink;
  return 2.0 * kRateSums * cpu::kLanes * rounds / elapsed;
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("stage_times", &stage_times,
        "{seconds: median per stage, flops: minimum work per stage, ...} of one CPU iteration; "
        "inputs as forward's, unchecked");
  m.def("kernel_rate", &kernel_rate,
        "flop/s of the layer's 8-lane multiplies and adds (no FMA) on one thread, at the core's "
        "throughput");
  py::enum_<cpu::Build>(m, "Build", py::module_local())
      .value("baseline", cpu::Build::baseline)
      .value("avx2", cpu::Build::avx2)
      .value("avx512", cpu::Build::avx512);
  m.def("limit_widest_build", &cpu::limit_widest_build,
        "the hot loops, and the rate kernel, take no build wider than this one");
  m.def("widest_build", &cpu::widest_build, "the build the hot loops take");
}
