// The standing loads: fixed requests to the module's own fetching_data, so
// they read the MySQL copy and need a connection from conn_to_MySQL.
#include "dualsource/dualsource.h"
#include "fetch_common/standing_loads.h"

namespace precuro::dualsource {

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag) {
  return fetch_common::load_daily(dualsource_module, conn, period, is_preprocessed, item, datatype, gzip_flag);
}

// Always from the first day of 2009: this module's load takes no first day.
py::object load_Oracle_data_resistivity_year(py::object conn) {
  return fetch_common::load_resistivity_year(dualsource_module, conn, py::str("20090101"));
}

py::object load_Oracle_data_water_year(py::object conn) {
  return fetch_common::load_water_year(dualsource_module, conn);
}

}  // namespace precuro::dualsource
