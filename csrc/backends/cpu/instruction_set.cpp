/*
 * Picks the build for run_widest: the CPU's features, probed once, capped by an atomic limit read
 * afresh on each call.
 */
#include "instruction_set.h"

#include <algorithm>
#include <atomic>

namespace tessvar {
namespace cpu {
namespace {
std::atomic<Build> widest_allowed{Build::avx512};

Build widest_supported() {
  __builtin_cpu_init();
  // All four are required because run_avx512 is compiled for all four.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
    return Build::avx512;
  return __builtin_cpu_supports("avx2") ? Build::avx2 : Build::baseline;
}
}  // namespace

Build widest_build() {
  static const Build supported = widest_supported();
  // Build's enumerators ascend in width, so min takes the narrower.
  return std::min(supported, widest_allowed.load(std::memory_order_relaxed));
}

void limit_widest_build(Build widest) { widest_allowed.store(widest, std::memory_order_relaxed); }

}  // namespace cpu
}  // namespace tessvar
