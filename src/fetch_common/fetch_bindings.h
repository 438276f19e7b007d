// The two fetch functions both fetch modules expose with the same parameters
// (signatures.h), each bound to the module's own implementation, with the
// call guard both need.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetch_common {

namespace py = pybind11;

using fetching_data_impl = py::object (*)(py::object, py::object, py::object, py::object, py::object, py::object,
                                          py::object, py::object, py::object, py::object, py::object);
void def_fetching_data(py::module_& m, fetching_data_impl impl, const char* doc);

// The two dates fetching_dialog defaults to are computed once, here, through
// the module's `dt`, start first: every call that omits them gets the moment
// of import.
using fetching_dialog_impl = py::object (*)(py::object, py::object, py::object, py::object, py::object, py::object,
                                            py::object);
void def_fetching_dialog(py::module_& m, fetching_dialog_impl impl, const char* doc);

}  // namespace precuro::fetch_common
