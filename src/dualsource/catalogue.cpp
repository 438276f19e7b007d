// timeseries_info: the stations, points and items of the network.
#include "dualsource/dualsource.h"
#include "glue/frames.h"

namespace precuro::dualsource {

// Plain statements without parameters suit both the MySQL copy and Oracle;
// the frames keep the column names each database reports.
py::object timeseries_info(py::object conn) {
  const char* self = module_name();
  py::object stations = glue::read_sql(self, py::str("SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS"), conn);
  py::object points =
      glue::read_sql(self, py::str("SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS"), conn);
  py::object items = glue::read_sql(self, py::str("SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS"), conn);
  return py::make_tuple(stations, points, items);
}

}  // namespace precuro::dualsource
