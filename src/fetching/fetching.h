// The fetching module: the Oracle connection, the catalogue, observations,
// standing loads and event logs.
#pragma once

#include <pybind11/pybind11.h>

#include "fetch_common/fetch_module.h"

namespace precuro::fetching {

namespace py = pybind11;

// The module as its functions and the shared fetch steps reach it: by the
// name it was imported under ("precuro.fetching"), and what it decides its own way.
inline fetch_common::fetch_module fetching_module{fetch_common::kFetchingProfile};

py::object conn_to_Oracle(py::object db);
py::object timeseries_info(py::object conn);
py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag);
py::object load_Oracle_data_resistivity_year(py::object conn, py::object date_0);
py::object load_Oracle_data_water_year(py::object conn);
py::object fetching_dialog_zq();

}  // namespace precuro::fetching
