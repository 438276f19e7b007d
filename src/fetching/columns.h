// Replacing a whole column of a frame from C++.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetching {

namespace py = pybind11;

// df[name] = value for a column that exists once. Written as isetitem: the
// item assignment guesses a chained assignment from the frame's reference
// count, which a call from C++ holds one lower than the same Python statement.
inline void set_column(const py::object& df, const char* name, const py::object& value) {
  df.attr("isetitem")(df.attr("columns").attr("get_loc")(name), value);
}

}  // namespace precuro::fetching
