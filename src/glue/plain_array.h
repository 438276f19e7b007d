// NumPy arrays on memory of our own (core::allocate_big), so that the arrays
// a call fills once follow its rule for huge pages rather than NumPy's,
// which asks for them at any size; see core/big_buffer.h for why. The array owns the memory and
// frees it when it goes; it is writeable like any other.
//
// Contracts
// - Need the GIL (they make the array and its owner); send no statement and
//   call no Python code. Throw std::bad_alloc when the memory cannot be had,
//   py::error_already_set when NumPy refuses the array.
#pragma once

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/big_buffer.h"

namespace precuro::glue {

namespace py = pybind11;

// An uninitialised one-dimensional array of n items of `dtype`, which must
// hold no Python objects.
inline py::array plain_array(const py::dtype& dtype, std::size_t n) {
  const auto width = static_cast<std::size_t>(dtype.itemsize());
  void* data = core::allocate_big(n * width);
  py::capsule owner(data, [](void* p) { std::free(p); });
  return py::array(dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)},
                   std::vector<py::ssize_t>{static_cast<py::ssize_t>(width)}, data, owner);
}

template <typename T>
py::array_t<T> plain_array(std::size_t n) {
  return py::array_t<T>(plain_array(py::dtype::of<T>(), n));
}

}  // namespace precuro::glue

namespace precuro::glue {

// Memory of core::allocate_big, freed with std::free by whoever holds it last
// (a frame's array, or an Arrow array's release callback). big_buffer_of
// needs no GIL; it throws std::bad_alloc.
struct free_delete {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using big_buffer = std::unique_ptr<T[], free_delete>;

template <typename T>
big_buffer<T> big_buffer_of(std::size_t n) {
  return big_buffer<T>(static_cast<T*>(core::allocate_big(n * sizeof(T))));
}

// A one-dimensional array of the n items of `data`, which it then owns.
template <typename T>
py::array_t<T> plain_array(big_buffer<T> data, std::size_t n) {
  py::capsule owner(data.get(), [](void* p) { std::free(p); });
  T* const items = data.release();
  return py::array_t<T>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)},
                        std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(T))}, items, owner);
}

}  // namespace precuro::glue
