// Standing loads: fixed calls of the module's fetching_data, with the
// clean-up each load needs.
#include "fetch_common/standing_loads.h"
#include "fetching/fetching.h"

namespace precuro::fetching {

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag) {
  return fetch_common::load_daily(fetching_module, conn, period, is_preprocessed, item, datatype, gzip_flag);
}

py::object load_Oracle_data_resistivity_year(py::object conn, py::object date_0) {
  return fetch_common::load_resistivity_year(fetching_module, conn, date_0);
}

py::object load_Oracle_data_water_year(py::object conn) { return fetch_common::load_water_year(fetching_module, conn); }

}  // namespace precuro::fetching
