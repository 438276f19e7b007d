#include <string>

#include "fetching/fetching.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"

namespace precuro::fetching {

namespace {
std::string& name_storage() {
  static std::string name;
  return name;
}
}  // namespace

const char* module_name() { return name_storage().c_str(); }

}  // namespace precuro::fetching

PYBIND11_MODULE(fetching, m) {
  namespace py = pybind11;
  using namespace precuro::fetching;
  using precuro::glue::bind;

  bind(m, "configparser", py::module_::import("configparser"));
  bind(m, "dt", py::module_::import("datetime"));
  bind(m, "gzip", py::module_::import("gzip"));
  bind(m, "sys", py::module_::import("sys"));
  bind(m, "os", py::module_::import("os"));
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));
  bind(m, "create_engine", py::module_::import("sqlalchemy").attr("create_engine"));
  bind(m, "tsc", precuro::glue::import_sibling(m, "cleaning"));

  namespace docs = precuro::docs;
  using precuro::glue::def;
  def(m, "conn_to_Oracle", &conn_to_Oracle, docs::kConnToOracle, py::arg("db"));
  def(m, "timeseries_info", &timeseries_info, docs::kTimeseriesInfo, py::arg("conn"));
  def(m, "load_Oracle_data_daily", &load_Oracle_data_daily, docs::kLoadDaily, py::arg("conn"), py::arg("period"),
      py::arg("is_preprocessed"), py::arg("item"), py::arg("datatype"), py::arg("gzip_flag") = false);
  def(m, "load_Oracle_data_resistivity_year", &load_Oracle_data_resistivity_year, docs::kLoadResistivity,
      py::arg("conn"), py::arg("date_0") = "20090101");
  def(m, "load_Oracle_data_water_year", &load_Oracle_data_water_year, docs::kLoadWater, py::arg("conn"));
  def(m, "fetching_data", &fetching_data, docs::kFetchingData, py::arg("conn"), py::arg("startdate"),
      py::arg("enddate"), py::arg("methodname"), py::arg("stationname"), py::arg("data_type"),
      py::arg("base_type"), py::arg("itemname") = "全部", py::arg("gzip_flag") = false,
      py::arg("my_split_lines") = true, py::arg("pointid") = "");

  // Computed once, here, in this order: every call that omits them gets the
  // moment of import.
  py::object dt = m.attr("dt");
  py::object startdate = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
  py::object enddate = dt.attr("datetime").attr("today")();
  def(m, "fetching_dialog", &fetching_dialog, docs::kFetchingDialog, py::arg("conn"),
      py::arg("startdate") = startdate, py::arg("enddate") = enddate, py::arg("methodname") = "全部",
      py::arg("stationname") = "全部", py::arg("itemname") = "全部", py::arg("log_type") = "313");
  def(m, "fetching_dialog_zq", &fetching_dialog_zq, docs::kFetchingDialogZq);

  // The functions find their module by this name at call time. It is taken
  // from the first initialisation that completes: a later load of this same
  // library under another name (or one that fails, as outside the package)
  // must not redirect the functions of the module already in use.
  if (name_storage().empty()) name_storage() = m.attr("__name__").cast<std::string>();
}
