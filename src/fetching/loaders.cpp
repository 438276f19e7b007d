// Standing loads: fixed calls of the module's fetching_data, with the
// clean-up each load needs.
#include "fetching/fetching.h"
#include "glue/standing_loads.h"

namespace precuro::fetching {

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag) {
  return glue::load_daily(module_name(), conn, period, is_preprocessed, item, datatype, gzip_flag);
}

py::object load_Oracle_data_resistivity_year(py::object conn, py::object date_0) {
  return glue::load_resistivity_year(module_name(), conn, date_0);
}

py::object load_Oracle_data_water_year(py::object conn) { return glue::load_water_year(module_name(), conn); }

}  // namespace precuro::fetching
