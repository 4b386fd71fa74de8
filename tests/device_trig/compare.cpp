// Compares tessvar's device sine and cosine (csrc/math/device_trig.h), built for the host with
// plain definitions of the CUDA intrinsics it uses, with the CUDA library's sinf and cosf lowered
// from libdevice (lower_libdevice.py), on float bit patterns; NaNs match when both are NaN.
//
//   compare THREADS all              every one of the 2^32 bit patterns
//   compare THREADS sample STRIDE    every STRIDE-th pattern; at each exponent and sign the first
//                                    and last 4096 mantissas; the 8192 patterns around
//                                    |x| = 105615, where the large-argument reduction starts
// Prints the number of inputs checked and of mismatches, and the first mismatches; exits 1 on any.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define __device__
#define __forceinline__ inline

// The intrinsics as the device executes them: correctly rounded, no flush to zero.
static inline float __fmaf_rn(float a, float b, float c) { return std::fmaf(a, b, c); }
static inline float __fmul_rn(float a, float b) { return a * b; }
static inline unsigned __float_as_uint(float x) {
  unsigned u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
// cvt.rni.s32.f32: ties to even, clamped to the int range, 0 for NaN.
static inline int __float2int_rn(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x <= -2147483648.0f) return INT32_MIN;
  return static_cast<int>(std::nearbyintf(x));
}

#include "math/device_trig.h"

extern "C" float libdevice_sinf(float);
extern "C" float libdevice_cosf(float);
extern "C" void ftz_branch_taken() {
  std::fprintf(stderr, "a flush-to-zero branch of libdevice ran\n");
  std::abort();
}

namespace {

float from_bits(uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || __float_as_uint(a) == __float_as_uint(b);
}

struct Tally {
  std::mutex lock;
  uint64_t checked = 0, mismatches = 0;
};

void check(const std::vector<uint32_t>& inputs, size_t begin, size_t end, Tally& tally) {
  uint64_t mismatches = 0;
  for (size_t i = begin; i < end; ++i) {
    const float x = from_bits(inputs[i]);
    float got[2];
    tessvar::device_trig::deviceSinCosf(x, &got[0], &got[1]);
    const float want[2] = {libdevice_sinf(x), libdevice_cosf(x)};
    for (int f = 0; f < 2; ++f) {
      if (same(got[f], want[f])) continue;
      std::lock_guard<std::mutex> guard(tally.lock);
      if (tally.mismatches + mismatches < 20)
        std::printf("mismatch %s(0x%08x = %a): 0x%08x, libdevice 0x%08x\n", f ? "cos" : "sin",
                    inputs[i], x, __float_as_uint(got[f]), __float_as_uint(want[f]));
      ++mismatches;
    }
  }
  std::lock_guard<std::mutex> guard(tally.lock);
  tally.checked += end - begin;
  tally.mismatches += mismatches;
}

// Runs check() over inputs on `threads` threads, in slices.
void check_all(const std::vector<uint32_t>& inputs, unsigned threads, Tally& tally) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    const size_t begin = inputs.size() * t / threads, end = inputs.size() * (t + 1) / threads;
    pool.emplace_back(check, std::cref(inputs), begin, end, std::ref(tally));
  }
  for (auto& thread : pool) thread.join();
}

std::vector<uint32_t> sample(uint32_t stride) {
  std::vector<uint32_t> inputs;
  for (uint64_t u = 0; u <= UINT32_MAX; u += stride) inputs.push_back(static_cast<uint32_t>(u));
  constexpr uint32_t kEdge = 4096, kMantissas = 1u << 23;
  for (uint32_t high = 0; high < 512; ++high) {  // sign and exponent
    for (uint32_t m = 0; m < kEdge; ++m) {
      inputs.push_back(high << 23 | m);
      inputs.push_back(high << 23 | (kMantissas - 1 - m));
    }
  }
  // Around the switch to the large-argument reduction, |x| = 105615, on both sides.
  for (const uint32_t sign : {0u, 0x80000000u}) {
    const uint32_t threshold = sign | __float_as_uint(tessvar::device_trig::kLargeArgument);
    for (uint32_t d = 0; d < kEdge; ++d) {
      inputs.push_back(threshold - kEdge + d);
      inputs.push_back(threshold + d);
    }
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (argc < 3 || (mode != "all" && !(mode == "sample" && argc == 4))) {
    std::fprintf(stderr, "usage: compare THREADS all | compare THREADS sample STRIDE\n");
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[1]));
  Tally tally;
  if (mode == "all") {
    constexpr uint64_t kChunk = 1u << 26;  // bounds the memory of one pass
    std::vector<uint32_t> inputs(kChunk);
    for (uint64_t start = 0; start <= UINT32_MAX; start += kChunk) {
      for (uint64_t i = 0; i < kChunk; ++i) inputs[i] = static_cast<uint32_t>(start + i);
      check_all(inputs, threads, tally);
    }
  } else {
    check_all(sample(static_cast<uint32_t>(std::atoi(argv[3]))), threads, tally);
  }
  std::printf("checked %llu inputs, sine and cosine: %llu mismatches\n",
              static_cast<unsigned long long>(tally.checked),
              static_cast<unsigned long long>(tally.mismatches));
  return tally.mismatches == 0 ? 0 : 1;
}
