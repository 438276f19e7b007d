// timeseries_info: the stations, points and items of the network.
#include "dualsource/dualsource.h"
#include "fetch_common/dictionary.h"

namespace precuro::dualsource {

// Plain statements without parameters suit both the MySQL copy and Oracle;
// the frames keep the column names each database reports.
py::object timeseries_info(py::object conn) { return fetch_common::read_catalogue(dualsource_module, conn); }

}  // namespace precuro::dualsource
