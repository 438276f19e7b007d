// The two fetch functions both fetch modules expose with the same parameters
// and defaults, each bound to the module's own implementation. Called inside
// the module's initialisation, with pybind11's own signatures disabled: the
// first line of `doc` is the signature.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetch_common {

namespace py = pybind11;

// fetching_data(conn, startdate, enddate, methodname, stationname, data_type,
// base_type, itemname='全部', gzip_flag=False, my_split_lines=True, pointid='')
using fetching_data_impl = py::object (*)(py::object, py::object, py::object, py::object, py::object, py::object,
                                          py::object, py::object, py::object, py::object, py::object);
void def_fetching_data(py::module_& m, fetching_data_impl impl, const char* doc);

// fetching_dialog(conn, startdate=<import minus one day>, enddate=<import>,
// methodname='全部', stationname='全部', itemname='全部', log_type='313').
// The two dates are computed once, here, through the module's `dt`, start
// first: every call that omits them gets the moment of import.
using fetching_dialog_impl = py::object (*)(py::object, py::object, py::object, py::object, py::object, py::object,
                                            py::object);
void def_fetching_dialog(py::module_& m, fetching_dialog_impl impl, const char* doc);

}  // namespace precuro::fetch_common
