// The dual-source module: the MySQL copy of the observation database and the
// Oracle database reached directly through its driver. Which database a call
// reads is decided only by the connection the caller passes.
#pragma once

#include <pybind11/pybind11.h>

#include "fetch_common/fetch_module.h"

namespace precuro::dualsource {

namespace py = pybind11;

// The module as its functions and the shared fetch steps reach it: by the
// name it was imported under ("precuro.dualsource"), and what it decides its own way.
inline fetch_common::fetch_module dualsource_module{fetch_common::kDualsourceProfile};

py::object conn_to_Oracle(py::object basetype);
py::object conn_to_MySQL(py::object basetype);

py::object timeseries_info(py::object conn);

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag);
py::object load_Oracle_data_resistivity_year(py::object conn);
py::object load_Oracle_data_water_year(py::object conn);

}  // namespace precuro::dualsource
