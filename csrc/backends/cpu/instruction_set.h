// Runtime choice of the register width for the CPU layer's hot loops.
//
// run_widest(body) runs body() compiled twice from the same source: for baseline x86-64 and for
// AVX2, with every call inside inlined into that build. The loops use the generic 8-lane vectors
// of blocks.h and never reassociate a sum, and neither build contracts a multiply and an add, so
// both give the same bits; AVX2 only does each 8-lane operation in one instruction, not two.
#pragma once

namespace tessvar {
namespace cpu {

// Whether run_widest takes the AVX2 build: when the CPU has AVX2, unless baseline_only was set.
bool use_avx2();
// Test hook: restricts run_widest to the baseline build (true) or lifts that (false).
void set_baseline_only(bool baseline_only);

template <typename Body>
__attribute__((flatten)) void run_baseline(const Body& body) {
  body();
}

template <typename Body>
__attribute__((target("avx2"), flatten)) void run_avx2(const Body& body) {
  body();
}

template <typename Body>
void run_widest(const Body& body) {
  if (use_avx2())
    run_avx2(body);
  else
    run_baseline(body);
}

}  // namespace cpu
}  // namespace tessvar
