// The per-edge bodies over a group of lanes: one edge per lane, each lane computed with exactly
// the float operations of the scalar body (generic vectors, no contraction), so the group gives
// the bits of eight scalar calls.
#pragma once

#include <cmath>
#include <cstdint>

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
  static bool none(Mask m) {
    for (int l = 0; l < cpu::kLanes; l++)
      if (m[l]) return false;
    return true;
  }
  static Lanes sqrt(Lanes x) {
    for (int l = 0; l < cpu::kLanes; l++) x[l] = std::sqrt(x[l]);
    return x;
  }
  // x − x is 0 for a finite x and NaN for an infinity or a NaN.
  static Mask finite(Lanes x) { return (x - x) == 0.0f; }
  static Lanes clamped_reciprocal(Lanes Z, Mask& in_front) {
    const DoubleLanes z = __builtin_convertvector(Z, DoubleLanes);
    in_front = __builtin_convertvector(z > 0.2, Mask);
    const Lanes zeta = __builtin_convertvector(1.0 / z, Lanes);
    return in_front ? zeta : Lanes{};
  }
};

}  // namespace tessvar
