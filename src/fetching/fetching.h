// The fetching module: the Oracle connection, the catalogue, observations,
// standing loads and event logs.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetching {

namespace py = pybind11;

// Name under which the module was imported ("precuro.fetching").
const char* module_name();

py::object conn_to_Oracle(py::object db);
py::object fetching_dialog_zq();

}  // namespace precuro::fetching
