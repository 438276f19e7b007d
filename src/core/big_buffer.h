// An uninitialised buffer for many samples. Large ones ask the kernel for
// huge pages, as NumPy does for its arrays: touching fresh memory one small
// page at a time costs as much as the work that fills it.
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

namespace precuro::core {

inline void* allocate_big(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  if (bytes >= kLarge) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    // Advice only: if refused, the memory is the same, in small pages.
    madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
#endif
  return p;
}

template <typename T>
class big_buffer {
 public:
  explicit big_buffer(std::size_t n) : data_(static_cast<T*>(allocate_big(n * sizeof(T)))) {}
  ~big_buffer() { std::free(data_); }
  big_buffer(const big_buffer&) = delete;
  big_buffer& operator=(const big_buffer&) = delete;
  T* data() noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  T* data_;
};

}  // namespace precuro::core
