// What __new__ gives for the package's classes.
//
// pybind11 makes an instance's C++ value in __init__ only. An instance made
// by __new__ alone (cls.__new__(cls), as pickle and copy do, or the base
// class's __new__ called on the class) holds none, and the first method
// that reads it reads raw memory. These set a class's tp_new before the type
// is ready, so that its __new__ is the one below and the interpreter refuses
// any base class's __new__ for it ("... is not safe"): no instance of the
// class is ever without its value.
//
// Contracts
// - Extras of py::class_; the functions they install need the GIL (they run
//   as __new__) and raise, never throw.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace precuro::glue {

namespace py = pybind11;

// __new__ gives an instance holding T{}, whatever its arguments: for a
// value class whose __setstate__ then puts the pickled value in place. The
// class must be final (py::is_final), as the instance is of the class T is
// registered as.
template <typename T>
py::custom_type_setup new_holds_default() {
  return py::custom_type_setup([](PyHeapTypeObject* heap) {
    heap->ht_type.tp_new = [](PyTypeObject*, PyObject*, PyObject*) -> PyObject* {
      try {
        return py::cast(T{}).release().ptr();
      } catch (py::error_already_set& e) {
        e.restore();
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
      }
      return nullptr;
    };
  });
}

// __new__ raises TypeError ("cannot create 'X' instances", as for a type
// without a constructor): the instances come from the package's C++ only.
inline py::custom_type_setup no_new() {
  return py::custom_type_setup([](PyHeapTypeObject* heap) {
    heap->ht_type.tp_new = [](PyTypeObject* type, PyObject*, PyObject*) -> PyObject* {
      PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
      return nullptr;
    };
  });
}

}  // namespace precuro::glue
