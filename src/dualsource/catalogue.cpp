// timeseries_info: the stations, points and items of the network.
#include "dualsource/dualsource.h"
#include "glue/dictionary.h"

namespace precuro::dualsource {

// Plain statements without parameters suit both the MySQL copy and Oracle;
// the frames keep the column names each database reports.
py::object timeseries_info(py::object conn) { return glue::read_catalogue(module_name(), conn); }

}  // namespace precuro::dualsource
