// Runtime choice of the register width for the CPU layer's hot loops.
//
// run_widest(body) runs body() compiled three times from the same source: for baseline x86-64,
// for AVX2 and for AVX-512 (F, VL, DQ, BW), with every call inside inlined into that build. The
// loops use the generic 8-lane vectors of blocks.h and never reassociate a sum, and no build
// contracts a multiply and an add, so all three give the same bits: a wider build only does each
// 8-lane operation in fewer instructions. The AVX-512 build keeps the 8 float lanes in 256-bit
// registers, and so what the compiler vectorises by itself, but has 32 of them, masks, and each
// 8-lane double operation in one 512-bit instruction.
#pragma once

namespace tessvar {
namespace cpu {

enum class Build { baseline, avx2, avx512 };

// The build run_widest takes: the widest the CPU has, no wider than limit_widest_build allows.
Build widest_build();
// Test hook: run_widest takes no build wider than `widest` (Build::avx512 lifts the limit).
void limit_widest_build(Build widest);

template <typename Body>
__attribute__((flatten)) void run_baseline(const Body& body) {
  body();
}

template <typename Body>
__attribute__((target("avx2"), flatten)) void run_avx2(const Body& body) {
  body();
}

template <typename Body>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=256"), flatten))
void run_avx512(const Body& body) {
  body();
}

template <typename Body>
void run_widest(const Body& body) {
  switch (widest_build()) {
    case Build::avx512:
      run_avx512(body);
      break;
    case Build::avx2:
      run_avx2(body);
      break;
    default:
      run_baseline(body);
  }
}

}  // namespace cpu
}  // namespace tessvar
