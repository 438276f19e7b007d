// timeseries_info: the stations, observation points and items of the network.
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetching/fetching.h"

namespace precuro::fetching {

py::object timeseries_info(py::object conn) {
  py::tuple frames = fetch_common::read_catalogue(fetching_module, conn);
  // Upper case whatever case the driver reports, so callers can rely on it.
  for (py::handle item : frames) {
    const auto frame = py::reinterpret_borrow<py::object>(item);
    fetch_common::upper_columns(frame);
    fetch_common::upper_index_name(frame);
  }
  return frames;
}

}  // namespace precuro::fetching
