// timeseries_info: the stations, observation points and items of the network.
#include "fetching/fetching.h"
#include "glue/frames.h"

namespace precuro::fetching {

py::object timeseries_info(py::object conn) {
  const char* const statements[] = {
      "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
      "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS",
      "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS",
  };
  py::tuple frames(3);
  for (std::size_t i = 0; i < 3; ++i) frames[i] = glue::read_sql(module_name(), py::str(statements[i]), conn);
  // Upper case whatever case the driver reports, so callers can rely on it.
  for (py::handle frame : frames) {
    glue::upper_columns(py::reinterpret_borrow<py::object>(frame));
    py::object index = frame.attr("index");
    py::object name = index.attr("name");
    if (py::bool_(name)) index.attr("name") = name.attr("upper")();
  }
  return std::move(frames);
}

}  // namespace precuro::fetching
