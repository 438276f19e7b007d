// Uninitialised memory for many samples, from malloc.
//
// Buffers of 4 to 64 MiB ask the kernel for huge pages, as NumPy does for
// its large arrays: a first touch of fresh memory one small page at a time
// costs as much as the work that fills it (a tenth of a split of a million
// samples). Larger buffers ask nothing: at tens of millions of samples, on a
// machine whose memory is fragmented, every huge-page fault could wait for
// the kernel to compact memory, and a year of second data took three times
// as long.
//
// Contracts: no interpreter access; throws std::bad_alloc; the memory is
// freed with std::free, by the holder or by whoever it was released to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace precuro::core {

inline void* allocate_big(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kSmallest = std::size_t{4} << 20, kLargest = std::size_t{64} << 20;
  if (bytes >= kSmallest && bytes <= kLargest) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    // Advice only: if refused, the memory is the same, in small pages.
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
#endif
  return p;
}

// Gives the memory that the C allocator holds free back to the system. A
// frame built from many large texts frees them into the allocator's heap,
// where they stay resident; the large buffers made next come from fresh
// pages instead, so that a year of second data held both at once.
inline void return_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace precuro::core
