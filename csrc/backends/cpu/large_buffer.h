// An allocator for the large buffers that the CPU layer makes afresh on every call.
//
// A fresh buffer costs a page fault per page at its first touch, and on a virtual machine a fault
// can cost more than the work that touches the page. Buffers of kLargeBytes or more are aligned
// to and marked for transparent huge pages, one fault per 2 MiB, where the system allows them
// (where it does not, the mark changes nothing). Where the stages run on several threads, each
// page in use is touched once on the allocating thread: first faults of several threads at once
// in a region marked so now and then stall for a scheduler tick (4 ms on the benchmark's
// machine), one thread's do not. Sizing a buffer leaves its elements uninitialised: its users
// write every element before they read it, in parallel, so that nothing clears it on the calling
// thread alone.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "parallel.h"

namespace tessvar {
namespace cpu {

constexpr size_t kHugePageBytes = size_t{2} << 20;
// From here on a buffer is rounded up to whole huge pages, which adds less than one to it.
constexpr size_t kLargeBytes = size_t{1} << 20;

template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = nullptr;
    if (posix_memalign(&p, kHugePageBytes, rounded) != 0) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);
    if (stage_threads() > 1)
      for (size_t page = 0; page < bytes; page += kHugePageBytes)
        static_cast<volatile char*>(p)[page] = 0;
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kLargeBytes)
      std::allocator<T>().deallocate(p, n);
    else
      std::free(p);
  }

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBufferAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const LargeBufferAllocator<U>&) const { return false; }
};

template <typename T>
using LargeBuffer = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace cpu
}  // namespace tessvar
