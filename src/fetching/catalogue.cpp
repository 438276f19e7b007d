// timeseries_info: the stations, observation points and items of the network.
#include "fetching/fetching.h"
#include "glue/dictionary.h"
#include "glue/frames.h"

namespace precuro::fetching {

py::object timeseries_info(py::object conn) {
  py::tuple frames = glue::read_catalogue(module_name(), conn);
  // Upper case whatever case the driver reports, so callers can rely on it.
  for (py::handle item : frames) {
    const auto frame = py::reinterpret_borrow<py::object>(item);
    glue::upper_columns(frame);
    glue::upper_index_name(frame);
  }
  return frames;
}

}  // namespace precuro::fetching
