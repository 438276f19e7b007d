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
// big_array holds such memory for n values of a trivial type, uninitialised,
// and frees it when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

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

// n uninitialised values of T in memory of allocate_big: the scratch arrays
// of a call over every sample, which a std::vector would first fill with
// zeros, a small page at a time.
template <typename T>
class big_array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  big_array() = default;
  explicit big_array(std::size_t n) : data_(static_cast<T*>(allocate_big(n * sizeof(T)))), size_(n) {}
  big_array(big_array&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  big_array& operator=(big_array&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  big_array(const big_array&) = delete;
  big_array& operator=(const big_array&) = delete;
  ~big_array() { std::free(data_); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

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
