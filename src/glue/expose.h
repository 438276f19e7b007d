// Module functions as the interpreter's own built-in functions.
//
// pybind11 binds a function to an internal record, so its __qualname__
// carries that record's type name. `def` instead exposes the pybind11
// function through a built-in bound to the module, as a hand-written C
// extension's functions are: __module__ is the module, __qualname__ the
// plain name, and the first line of the docstring ("name(params)\n--\n\n")
// gives inspect.signature and help() the parameters and defaults. The call
// itself, with its argument binding and TypeError, is pybind11's.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace precuro::glue {

namespace py = pybind11;

void expose(py::module_& m, const char* name, py::object impl, const char* doc);

template <typename Func, typename... Extra>
void def(py::module_& m, const char* name, Func&& f, const char* doc, const Extra&... extra) {
  expose(m, name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...), doc);
}

}  // namespace precuro::glue
