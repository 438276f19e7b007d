#include "fetch_common/fetch_bindings.h"

namespace precuro::fetch_common {

std::vector<py::object> dialog_dates(py::module_& m) {
  py::object dt = m.attr("dt");
  py::object startdate = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
  py::object enddate = dt.attr("datetime").attr("today")();
  return {startdate, enddate};
}

}  // namespace precuro::fetch_common
