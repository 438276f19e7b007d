// The standing loads: fixed requests to the module's own fetching_data, so
// they read the MySQL copy and need a connection from conn_to_MySQL.
#include "dualsource/dualsource.h"
#include "glue/standing_loads.h"

namespace precuro::dualsource {

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag) {
  return glue::load_daily(module_name(), conn, period, is_preprocessed, item, datatype, gzip_flag);
}

// Always from the first day of 2009: this module's load takes no first day.
py::object load_Oracle_data_resistivity_year(py::object conn) {
  return glue::load_resistivity_year(module_name(), conn, py::str("20090101"));
}

py::object load_Oracle_data_water_year(py::object conn) { return glue::load_water_year(module_name(), conn); }

}  // namespace precuro::dualsource
