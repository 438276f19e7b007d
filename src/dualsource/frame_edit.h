// Editing frames from C++ without tripping pandas' chained-assignment check.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::dualsource {

namespace py = pybind11;

// frame[name] = value. pandas takes a frame referenced by nothing but the
// call itself for the intermediate of `a[b][c] = v` and warns that the
// assignment may be lost; a frame held only by C++ looks exactly like that,
// so a second reference is held for the duration of the assignment.
void set_column(const py::object& frame, const char* name, const py::object& value);

}  // namespace precuro::dualsource
