// Single-precision sine and cosine for device code: the CUDA library's accurate sinf and cosf,
// operation for operation and so bit for bit, with the large-argument reduction held in
// registers. The library keeps the reduction's partial products in an array that it reads at a
// computed index, which costs every kernel that calls it a stack frame; here every array is
// indexed by constants only and the words needed are picked by selects.
//
// se3.h calls these from device code only; host code keeps the C library's sinf and cosf. The
// functions use a handful of CUDA intrinsics and nothing else, so they also compile on the host
// against plain definitions of those (tests/device_trig), where they are checked against the
// library's own functions.
#pragma once

#include <cmath>

namespace tessvar {
namespace device_trig {

// |x| from which the three-part Cody-Waite reduction loses accuracy.
constexpr float kLargeArgument = 105615.0f;

// Payne-Hanek reduction of a finite x with |x| >= kLargeArgument: returns r with x ≈ r + n·π/2,
// |r| <= π/4, and sets *quadrant to n (its low two bits are all that is used).
__device__ __forceinline__ float reduceLarge(float x, int* quadrant) {
  // 2/π as a 192-bit fraction in 32-bit words, least significant first.
  constexpr unsigned two_over_pi[6] = {0x3c439041u, 0xdb629599u, 0xf534ddc0u,
                                       0xfc2757d1u, 0x4e441529u, 0xa2f9836eu};
  const unsigned bits = __float_as_uint(x);
  unsigned sign = bits & 0x80000000u;
  const unsigned shift = ((bits >> 23) & 0xffu) - 128u;
  const unsigned mantissa = (bits << 8) | 0x80000000u;

  // product[0..6] = mantissa · 2/π, word by word with the carry in the high half.
  unsigned product[7];
  unsigned carry = 0;
#pragma unroll
  for (int k = 0; k < 6; ++k) {
    const unsigned long long sum =
        static_cast<unsigned long long>(two_over_pi[k]) * mantissa + carry;
    product[k] = static_cast<unsigned>(sum);
    carry = static_cast<unsigned>(sum >> 32);
  }
  product[6] = carry;

  // The three words at and above product[first], first in 1..4 for the exponents reduced here.
  const int first = 4 - static_cast<int>(shift >> 5);
  unsigned top = 0, mid = 0, low = 0;
#pragma unroll
  for (int k = 1; k <= 4; ++k) {
    if (first == k) {
      top = product[k + 2];
      mid = product[k + 1];
      low = product[k];
    }
  }
  const unsigned bit = shift & 31u;
  unsigned hi = top, lo = mid;
  if (bit != 0) {
    hi = (top << bit) + (mid >> (32u - bit));
    lo = (mid << bit) + (low >> (32u - bit));
  }

  // Two integer bits give the quadrant, the rest the fraction; round to the nearest quadrant.
  unsigned q = hi >> 30;
  hi = (hi << 2) + (lo >> 30);
  lo = lo << 2;
  const unsigned round_up = hi >> 31;
  q += round_up;
  *quadrant = sign != 0 ? -static_cast<int>(q) : static_cast<int>(q);
  if (round_up != 0) {
    hi = ~hi;
    lo = ~lo;
    sign ^= 0x80000000u;
  }
  const long long fraction =
      static_cast<long long>((static_cast<unsigned long long>(hi) << 32) | lo);
  const float r = static_cast<float>(static_cast<double>(fraction) * 0x1.921fb54442d19p-64);
  return sign != 0 ? -r : r;
}

// r with x ≈ r + n·π/2 and *quadrant = n, for any x; a NaN or infinite x gives a NaN r.
__device__ __forceinline__ float reduce(float x, int* quadrant) {
  int n = __float2int_rn(__fmul_rn(x, 0x1.45f306p-1f));
  const float j = static_cast<float>(n);
  float r = __fmaf_rn(j, -0x1.921fb4p+0f, x);
  r = __fmaf_rn(j, -0x1.4442d0p-24f, r);
  r = __fmaf_rn(j, -0x1.84698ap-48f, r);
  if (fabsf(x) >= kLargeArgument) {
    if (fabsf(x) == INFINITY) {
      n = 0;
      r = __fmul_rn(x, 0.0f);
    } else {
      r = reduceLarge(x, &n);
    }
  }
  *quadrant = n;
  return r;
}

// sin(r + n·π/2) for |r| <= π/4: the cosine polynomial in r for odd n, the sine one for even n.
__device__ __forceinline__ float quadrantSine(float r, int n) {
  const bool odd = (n & 1) != 0;
  const float r2 = __fmul_rn(r, r);
  const float base = odd ? 1.0f : r;
  const float scaled = __fmaf_rn(r2, base, 0.0f);
  float p = odd ? __fmaf_rn(0x1.9758p-16f, r2, -0x1.6c0fdap-10f) : -0x1.9a82a6p-13f;
  p = __fmaf_rn(p, r2, odd ? 0x1.555576p-5f : 0x1.110bc8p-7f);
  p = __fmaf_rn(p, r2, odd ? -0x1.fffffep-2f : -0x1.55555p-3f);
  float z = __fmaf_rn(p, scaled, base);
  if ((n & 2) != 0) z = __fmaf_rn(z, -1.0f, 0.0f);
  return z;
}

// sin x and cos x from one reduction.
__device__ __forceinline__ void deviceSinCosf(float x, float* sine, float* cosine) {
  int n;
  const float r = reduce(x, &n);
  *sine = quadrantSine(r, n);
  *cosine = quadrantSine(r, n + 1);
}

}  // namespace device_trig
}  // namespace tessvar
