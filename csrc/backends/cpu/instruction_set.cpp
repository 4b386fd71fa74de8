/*
 * Decides whether hot loops take the AVX2 build: the CPU is probed once, while the process-wide
 * switch is read at each call.
 */
#include "instruction_set.h"

#include <atomic>

namespace tessvar {
namespace cpu {
namespace {
std::atomic<bool> baseline_only{false};
}  // namespace

bool use_avx2() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2 && !baseline_only.load(std::memory_order_relaxed);
}

void set_baseline_only(bool value) { baseline_only.store(value, std::memory_order_relaxed); }

}  // namespace cpu
}  // namespace tessvar
