#include "fetch_common/fetch_bindings.h"

#include "fetch_common/frames.h"
#include "glue/expose.h"
#include "glue/signatures.h"

namespace precuro::fetch_common {

void def_fetching_data(py::module_& m, fetching_data_impl impl, const char* doc) {
  glue::def(m, signatures::kFetchingData, impl, doc, py::call_guard<quiet_reads>());
}

void def_fetching_dialog(py::module_& m, fetching_dialog_impl impl, const char* doc) {
  py::object dt = m.attr("dt");
  py::object startdate = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
  py::object enddate = dt.attr("datetime").attr("today")();
  glue::def_computed(m, signatures::kFetchingDialog, impl, doc, {startdate, enddate}, py::call_guard<quiet_reads>());
}

}  // namespace precuro::fetch_common
