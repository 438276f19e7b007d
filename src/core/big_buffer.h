// Uninitialised memory for many samples, from malloc, without advice to the
// kernel. Huge pages (what NumPy asks for on its large arrays) make a first
// touch of a few million samples cheaper, but at tens of millions, on a
// machine whose memory is fragmented, every fault of a huge page can wait for
// the kernel to compact memory: a year of second data then took three times
// as long. Small pages cost the same per byte at every size.
//
// Contracts: no interpreter access; throws std::bad_alloc; the memory is
// freed with std::free, by the holder or by whoever it was released to.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace precuro::core {

inline void* allocate_big(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace precuro::core
