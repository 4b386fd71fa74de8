// Dense 6 × 6 pieces of the block-sparse pose system, padded to 8 floats per row so that every row
// is one group of 8 lanes. Padding columns stay zero.
//
// Lane arithmetic uses the compiler's generic vectors: each lane is the same correctly rounded
// single-precision operation as the scalar code, on any instruction set, so a baseline x86-64
// build (two SSE halves) and an AVX2 build (one register) give the same bits. Sums are never
// reassociated: every reduction below runs in a fixed order that does not depend on the width.
#pragma once

#include <cstdint>
#include <cstring>

// The lane helpers are inlined into each build of a loop (instruction_set.h); no vector ever
// crosses a call, so the warning about the vector calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tessvar {
namespace cpu {

constexpr int kLanes = 8;

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

inline Lanes load_lanes(const float* p) {
  Lanes x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
inline void store_lanes(float* p, Lanes x) { std::memcpy(p, &x, sizeof x); }
inline Lanes splat(float x) { return Lanes{} + x; }

typedef int32_t LaneIndex __attribute__((vector_size(kLanes * sizeof(int32_t))));

// x in every lane with no arithmetic (splat adds +0): of a float in memory, one broadcast load.
inline Lanes broadcast(float x) { return __builtin_shuffle(Lanes{x}, LaneIndex{}); }

// A 6 × 6 pose block (rows n, columns c) or a 6-vector in its first row.
struct alignas(32) Block {
  float row[6][kLanes];
};
struct alignas(32) Column {
  float v[kLanes];
};

}  // namespace cpu
}  // namespace tessvar
