// Test-only module: the normal-equation buffers of one assembly, the two retractions and the
// CPU layer's work partitions, which the public module keeps internal. Built by
// tests/probe/__init__.py against the installed library.
#include <torch/extension.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "backends/backend.h"
#include "backends/cpu/block_system.h"
#include "backends/cpu/counting_sort.h"
#include "backends/cpu/instruction_set.h"
#include "backends/cpu/parallel.h"
#include "backends/cpu/patch_slots.h"
#include "host/dense_system.h"
#include "host/ops.h"

namespace {

namespace cpu = tessvar::cpu;

// The CPU layer's block system of one assembly, with its structure.
struct Assembled {
  // These two are filled positionally by the aggregate initialisation in assemble_blocks, so their
  // order has to match it. The row, slot and block indices in structure are what give the arrays
  // in system their meaning, hence the two travel together.
  cpu::BlockStructure structure;
  cpu::BlockSystem system;
};

std::unique_ptr<Assembled> assemble_blocks(
    const at::Tensor& poses, const at::Tensor& patches, const at::Tensor& intrinsics,
    const at::Tensor& targets, const at::Tensor& weights, const at::Tensor& src_frames,
    const at::Tensor& dst_frames, const at::Tensor& patch_ids, const at::Tensor& patch_slot,
    const at::Tensor& damping, int frame_begin, int N, int M) {
  cpu::BlockStructure st =
      cpu::block_structure(src_frames, dst_frames, patch_slot, frame_begin, N, M);
  cpu::BlockSystem system(st);
  auto out = std::make_unique<Assembled>(Assembled{std::move(st), std::move(system)});
  const int64_t patch_size = patches.size(3);
  cpu::linearize(out->structure, out->system, poses.view({-1, 7}),
                 patches.view({-1, 3, patch_size, patch_size}), intrinsics.view({-1, 4}),
                 targets.view({-1, 2}), weights.view({-1, 2}), src_frames, dst_frames, patch_ids);
  cpu::accumulate(out->structure, out->system, damping);
  return out;
}

// The CPU layer's blocks in the dense buffers: both triangles of B, the columns of G.
void export_dense(const Assembled& a, tessvar::NormalEquations& dense) {
  const cpu::BlockStructure& st = a.structure;
  const cpu::BlockSystem& system = a.system;
  auto H = dense.pose_hessian.accessor<float, 2>();
  auto G = dense.pose_depth_hessian.accessor<float, 2>();
  auto D = dense.depth_hessian.accessor<float, 1>();
  auto v = dense.pose_rhs.accessor<float, 1>();
  auto u = dense.depth_rhs.accessor<float, 1>();
  for (int f = 0; f < st.frames; f++) {
    for (int64_t t = st.row_begin[f]; t < st.row_begin[f + 1]; t++) {
      const int o = st.row_columns[t];
      for (int n = 0; n < 6; n++) {
        for (int c = 0; c < 6; c++) {
          H[6 * f + n][6 * o + c] = system.pose[t].row[n][c];
          H[6 * o + c][6 * f + n] = system.pose[t].row[n][c];
        }
      }
    }
    for (int n = 0; n < 6; n++) v[6 * f + n] = system.pose_rhs[f].v[n];
  }
  for (int s = 0; s < st.slots; s++) {
    for (int64_t b = st.patch_block_begin[s]; b < st.patch_block_begin[s + 1]; b++)
      for (int n = 0; n < 6; n++)
        G[6 * st.block_frame[b] + n][s] =
            system.pose_depth_by_frame[st.block_place[b]].v[n];
    D[s] = system.depth_hessian[s];
    u[s] = system.depth_rhs[s];
  }
}

std::vector<at::Tensor> normal_equations(at::Tensor poses, at::Tensor patches,
                                         at::Tensor intrinsics, at::Tensor targets,
                                         at::Tensor weights, at::Tensor src_frames,
                                         at::Tensor dst_frames, at::Tensor patch_ids,
                                         int frame_begin, int frame_end) {
  const int64_t patch_size = patches.size(3);
  const auto [active_patches, patch_slot] = at::_unique(patch_ids, true, true);
  const int N = frame_end - frame_begin;
  const int M = static_cast<int>(active_patches.size(0));
  tessvar::NormalEquations system = tessvar::allocate_normal_equations(N, M, poses.options());
  if (tessvar::uses_cpu_layer(poses)) {
    for (at::Tensor* buffer : {&system.pose_hessian, &system.pose_depth_hessian,
                               &system.depth_hessian, &system.pose_rhs, &system.depth_rhs})
      buffer->zero_();
    // The damping reaches only Q and G·Q, which are not exported.
    export_dense(*assemble_blocks(poses, patches, intrinsics, targets, weights, src_frames,
                                  dst_frames, patch_ids, patch_slot, at::ones({1}), frame_begin,
                                  N, M),
                 system);
  } else {
    tessvar::assemble(system, poses.view({-1, 7}),
                      patches.view({-1, 3, patch_size, patch_size}), intrinsics.view({-1, 4}),
                      targets.view({-1, 2}), weights.view({-1, 2}), src_frames, dst_frames,
                      patch_ids, patch_slot, frame_begin);
  }
  return {system.pose_hessian, system.pose_depth_hessian, system.depth_hessian,
          system.pose_rhs,     system.depth_rhs,          active_patches};
}

// The view shares storage with poses, so the update lands in the caller's tensor and nothing is
// returned.
void retract_poses(int frame_begin, int frame_end, at::Tensor poses, at::Tensor pose_update) {
  tessvar::launch_pose_retr(frame_begin, frame_end, poses.view({-1, 7}), pose_update);
}

void retract_patches(at::Tensor active_patches, at::Tensor patches, at::Tensor depth_update) {
  tessvar::launch_patch_retr(active_patches, patches, depth_update);
}

// The CPU layer's regularised reduced system S + diag(1e-4·S_ii + 1) as a dense symmetric matrix
// (its upper triangle mirrored) and its right-hand side v − G·Q·u, after one assembly.
std::vector<at::Tensor> reduced_system(at::Tensor poses, at::Tensor patches,
                                       at::Tensor intrinsics, at::Tensor targets,
                                       at::Tensor weights, at::Tensor damping,
                                       at::Tensor src_frames, at::Tensor dst_frames,
                                       at::Tensor patch_ids, int frame_begin, int frame_end) {
  const auto [active_patches, patch_slot] = at::_unique(patch_ids, true, true);
  const int N = frame_end - frame_begin;
  const int M = static_cast<int>(active_patches.size(0));
  const std::unique_ptr<Assembled> assembled =
      assemble_blocks(poses, patches, intrinsics, targets, weights, src_frames, dst_frames,
                      patch_ids, patch_slot, damping, frame_begin, N, M);
  const cpu::BlockStructure& st = assembled->structure;
  cpu::BlockSystem& system = assembled->system;
  cpu::eliminate(st, system);
  at::Tensor S = at::zeros({6 * N, 6 * N});
  at::Tensor rhs = at::empty({6 * N});
  auto S_a = S.accessor<float, 2>();
  auto rhs_a = rhs.accessor<float, 1>();
  for (int i = 0; i < N; i++) {
    for (int64_t t = st.row_begin[i]; t < st.row_begin[i + 1]; t++) {
      const int j = st.row_columns[t];
      for (int n = 0; n < 6; n++) {
        for (int c = j == i ? n : 0; c < 6; c++) {
          S_a[6 * i + n][6 * j + c] = system.pose[t].row[n][c];
          S_a[6 * j + c][6 * i + n] = system.pose[t].row[n][c];
        }
      }
    }
    for (int n = 0; n < 6; n++) rhs_a[6 * i + n] = system.pose_rhs[i].v[n];
  }
  return {S, rhs};
}

// The stored blocks of the CPU layer's reduced system and factor, [row_begin, row_columns]: block
// row i holds the columns row_columns[row_begin[i] .. row_begin[i + 1]).
std::vector<at::Tensor> factor_structure(at::Tensor src_frames, at::Tensor dst_frames,
                                         at::Tensor patch_slot, int frame_begin, int frames,
                                         int slots) {
  // Needs the edges alone; no poses, weights or numeric assembly are involved.
  const cpu::BlockStructure st =
      cpu::block_structure(src_frames, dst_frames, patch_slot, frame_begin, frames, slots);
  // at::tensor copies the data, so the result doesn't depend on the local structure.
  const at::Tensor row_begin = at::tensor(at::ArrayRef<int64_t>(st.row_begin));
  std::vector<int64_t> columns(st.row_columns.begin(), st.row_columns.end());
  return {row_begin, at::tensor(at::ArrayRef<int64_t>(columns), at::kLong)};
}

// The CPU layer's stable counting sort of the items [0, key.size(0)) by key (int64, in [0, keys))
// in `chunks` chunks of about equal length: [begin (keys + 1), the items in sorted order].
std::vector<at::Tensor> counting_sort(int64_t keys, at::Tensor key, int64_t chunks) {
  // For keys {2, 0, 2} with keys = 3, begin is {0, 1, 1, 3} and the order is {1, 0, 2}: the bucket
  // of key 1 is empty, and items 0 and 2 keep their input order within key 2.
  const auto key_of = key.accessor<int64_t, 1>();
  const int64_t n = key.size(0);
  std::vector<int64_t> order;
  const std::vector<int64_t> begin = cpu::counting_sort(
      keys, cpu::even_bounds(n, chunks),
      [&](int64_t first, int64_t last, const auto& place) {
        // Visits its chunk in ascending order, which stability relies on. Each item hands over its
        // key and is given the position to store itself at.
        for (int64_t item = first; item < last; item++)
          place(key_of[item], [&](int64_t at) { order[at] = item; });
      },
      [&](const std::vector<int64_t>& begin) { order.resize(begin[keys]); });
  return {at::tensor(at::ArrayRef<int64_t>(begin)), at::tensor(at::ArrayRef<int64_t>(order))};
}

// Runs the items [0, n) through parallel_for (grain items per range) or, with balanced, through
// parallel_balanced (item i weighs i % 7 + 1 units, grain units per range). Returns per item the
// first item of the range that ran it and how often it ran. A range holding item `failing` throws
// a ValueError; with nested, each range runs its items through a parallel_for of its own.
// The range holding item `slow` sleeps `slow_ms` first, so that the other threads run out of
// chunks while it runs.
std::vector<at::Tensor> partition(int64_t n, int64_t grain, bool balanced, int64_t failing,
                                  bool nested, int64_t slow, int64_t slow_ms) {
  const at::Tensor first_of = at::full({n}, -1, at::kLong), runs = at::zeros({n}, at::kLong);
  int64_t* first_p = first_of.data_ptr<int64_t>();
  int64_t* runs_p = runs.data_ptr<int64_t>();
  const auto range = [&](int64_t first, int64_t last) {
    if (slow >= first && slow < last)
      std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
    TORCH_CHECK_VALUE(failing < first || failing >= last, "item ", failing, " failed");
    const auto items = [&](int64_t a, int64_t b) {
      for (int64_t i = a; i < b; i++) {
        first_p[i] = first;
        __atomic_fetch_add(&runs_p[i], 1, __ATOMIC_RELAXED);
      }
    };
    if (nested)
      tessvar::cpu::parallel_for(first, last, 1, items);
    else
      items(first, last);
  };
  if (balanced)
    tessvar::cpu::parallel_balanced(
        tessvar::cpu::cumulative(n, [](int64_t i) { return i % 7 + 1; }), grain, range);
  else
    tessvar::cpu::parallel_for(0, n, grain, range);
  return {first_of, runs};
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("normal_equations", &normal_equations,
        "(pose_hessian, pose_depth_hessian, depth_hessian, pose_rhs, depth_rhs, active_patches)"
        " after one assembly; inputs as forward's, unchecked");
  m.def("retract_poses", &retract_poses, "poses[frame_begin + k] <- Exp(pose_update[k]) poses[..]");
  m.def("retract_patches", &retract_patches, "inverse depths of active_patches += depth_update");
  m.def("reduced_system", &reduced_system,
        "[S + diag(1e-4 S_ii + 1), v - G Q u] of the CPU layer after one assembly; inputs as "
        "forward's, unchecked");
  m.def("forward", &tessvar::tessvar, "forward, through this module's own CPU layer");
  py::enum_<tessvar::cpu::Build>(m, "Build", py::module_local())
      .value("baseline", tessvar::cpu::Build::baseline)
      .value("avx2", tessvar::cpu::Build::avx2)
      .value("avx512", tessvar::cpu::Build::avx512);
  m.def("limit_widest_build", &tessvar::cpu::limit_widest_build,
        "the CPU layer's hot loops take no build wider than this one (Build.avx512: no limit)");
  m.def("widest_build", &tessvar::cpu::widest_build,
        "the build the hot loops take: the widest the CPU has, within the limit");
  m.def("patch_slots", &tessvar::cpu::patch_slots,
        "(active_patches, patch_slot) of int64 patch ids in [0, patches), as the CPU layer finds "
        "them");
  m.def("factor_structure", &factor_structure,
        "[row_begin, row_columns] of the stored blocks of the CPU layer's factor; int64 edges, "
        "patch_slot per edge, unchecked");
  m.def("counting_sort", &counting_sort,
        "[begin, items in sorted order] of the CPU layer's stable counting sort in chunks",
        py::call_guard<py::gil_scoped_release>());
  m.def("partition", &partition,
        "[first item of each item's range, runs of each item] of the CPU layer's work partitions",
        py::call_guard<py::gil_scoped_release>());
}
