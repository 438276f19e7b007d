#include "fetch_common/fetch_bindings.h"

#include "fetch_common/frames.h"

namespace precuro::fetch_common {

void def_fetching_data(py::module_& m, fetching_data_impl impl, const char* doc) {
  m.def("fetching_data", impl, doc, py::arg("conn"), py::arg("startdate"), py::arg("enddate"),
        py::arg("methodname"), py::arg("stationname"), py::arg("data_type"), py::arg("base_type"),
        py::arg("itemname") = "全部", py::arg("gzip_flag") = false, py::arg("my_split_lines") = true,
        py::arg("pointid") = "", py::call_guard<quiet_reads>());
}

void def_fetching_dialog(py::module_& m, fetching_dialog_impl impl, const char* doc) {
  py::object dt = m.attr("dt");
  py::object startdate = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
  py::object enddate = dt.attr("datetime").attr("today")();
  m.def("fetching_dialog", impl, doc, py::arg("conn"), py::arg("startdate") = startdate,
        py::arg("enddate") = enddate, py::arg("methodname") = "全部", py::arg("stationname") = "全部",
        py::arg("itemname") = "全部", py::arg("log_type") = "313", py::call_guard<quiet_reads>());
}

}  // namespace precuro::fetch_common
