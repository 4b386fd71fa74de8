// The per-edge bodies over a group of lanes: one edge per lane, each lane computed with exactly
// the float operations of the scalar body (generic vectors, no contraction), so the group gives
// the bits of eight scalar calls.
#pragma once

#include <cstdint>
#include <cstring>

#include "blocks.h"
#include "math/edge_math.h"

namespace tessvar {

// A lane mask (all bits set or none per lane), also a vector of lane indices for shuffles.
typedef int32_t LaneMask __attribute__((vector_size(cpu::kLanes * sizeof(int32_t))));
typedef double DoubleLanes __attribute__((vector_size(cpu::kLanes * sizeof(double))));

template <>
struct Numbers<cpu::Lanes> {
  using Lanes = cpu::Lanes;
  using Mask = LaneMask;
  // Whether no lane is set: the mask's words or-ed, with no branch per lane.
  static bool none(Mask m) {
    uint64_t words[sizeof(Mask) / sizeof(uint64_t)];
    std::memcpy(words, &m, sizeof m);
    uint64_t any = 0;
    for (const uint64_t w : words) any |= w;
    return any == 0;
  }
  // Correctly rounded in every lane, as std::sqrt, by the SSE instruction on each half of the
  // lanes (in both builds), the halves split and joined in registers: no library call or errno
  // test per lane.
  static Lanes sqrt(Lanes x) {
    static_assert(cpu::kLanes == 8, "two halves of four lanes");
    const auto low = __builtin_ia32_sqrtps(__builtin_shufflevector(x, x, 0, 1, 2, 3));
    const auto high = __builtin_ia32_sqrtps(__builtin_shufflevector(x, x, 4, 5, 6, 7));
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  // Whether x[0 .. n − 1] are all finite, per lane: a float is finite when its magnitude's bits,
  // as an integer, lie below those of infinity, so the largest of them decides. Two integer
  // operations per vector, unrolled.
  static Mask all_finite(const Lanes* x, int n) {
    const Mask magnitude = Mask{} + 0x7fffffff, infinity = Mask{} + 0x7f800000;
    Mask largest{};
#pragma GCC unroll 32
    for (int k = 0; k < n; k++) {
      const Mask bits = (Mask)x[k] & magnitude;  // the bits as they stand
      largest = largest > bits ? largest : bits;
    }
    return largest < infinity;
  }
  // The test in float: Z > 0.2 in double precision holds exactly when Z ≥ 0.2f, the float nearest
  // 0.2 lying above it (checked for every float), and one float comparison is one instruction
  // where the double one is a comparison and a narrowing per lane.
  static Lanes clamped_reciprocal(Lanes Z, Mask& in_front) {
    in_front = Z >= 0.2f;
    const DoubleLanes z = __builtin_convertvector(Z, DoubleLanes);
    const Lanes zeta = __builtin_convertvector(1.0 / z, Lanes);
    return in_front ? zeta : Lanes{};
  }
};

// Transposes the eight rows x[0 .. 7] of eight lanes in registers: row l of the result holds lane l
// of every row. Data movement only, so every value keeps its bits.
inline void transpose(cpu::Lanes* x) {
  cpu::Lanes t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = __builtin_shuffle(x[k], x[k + 1], LaneMask{0, 8, 1, 9, 4, 12, 5, 13});
    t[k + 1] = __builtin_shuffle(x[k], x[k + 1], LaneMask{2, 10, 3, 11, 6, 14, 7, 15});
  }
  for (int k = 0; k < 8; k += 4)
    for (int h = 0; h < 2; h++) {
      u[k + 2 * h] = __builtin_shuffle(t[k + h], t[k + h + 2], LaneMask{0, 1, 8, 9, 4, 5, 12, 13});
      u[k + 2 * h + 1] =
          __builtin_shuffle(t[k + h], t[k + h + 2], LaneMask{2, 3, 10, 11, 6, 7, 14, 15});
    }
  for (int l = 0; l < 4; l++) {
    x[l] = __builtin_shuffle(u[l], u[l + 4], LaneMask{0, 1, 2, 3, 8, 9, 10, 11});
    x[l + 4] = __builtin_shuffle(u[l], u[l + 4], LaneMask{4, 5, 6, 7, 12, 13, 14, 15});
  }
}

}  // namespace tessvar
