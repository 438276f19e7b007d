#include <string>

#include "dualsource/dualsource.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"

namespace precuro::dualsource {

namespace {
std::string& name_storage() {
  static std::string name;
  return name;
}
}  // namespace

const char* module_name() { return name_storage().c_str(); }

}  // namespace precuro::dualsource

PYBIND11_MODULE(dualsource, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  using namespace precuro::dualsource;
  using precuro::glue::bind;
  using precuro::glue::def;

  bind(m, "configparser", py::module_::import("configparser"));
  bind(m, "dt", py::module_::import("datetime"));
  bind(m, "gzip", py::module_::import("gzip"));
  bind(m, "sys", py::module_::import("sys"));
  bind(m, "orcl", py::module_::import("cx_Oracle"));
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));
  bind(m, "pymysql", py::module_::import("pymysql"));
  bind(m, "tsc", precuro::glue::import_sibling(m, "cleaning"));

  def(m, "conn_to_Oracle", &conn_to_Oracle, docs::kConnToOracleDirect, py::arg("basetype"));
  def(m, "conn_to_MySQL", &conn_to_MySQL, docs::kConnToMySQL, py::arg("basetype"));
  def(m, "timeseries_info", &timeseries_info, docs::kTimeseriesInfoDual, py::arg("conn"));
  def(m, "load_Oracle_data_daily", &load_Oracle_data_daily, docs::kLoadDaily, py::arg("conn"), py::arg("period"),
      py::arg("is_preprocessed"), py::arg("item"), py::arg("datatype"), py::arg("gzip_flag") = false);
  def(m, "load_Oracle_data_resistivity_year", &load_Oracle_data_resistivity_year, docs::kLoadResistivityDual,
      py::arg("conn"));
  def(m, "load_Oracle_data_water_year", &load_Oracle_data_water_year, docs::kLoadWater, py::arg("conn"));
  def(m, "fetching_data", &fetching_data, docs::kFetchingDataDual, py::arg("conn"), py::arg("startdate"),
      py::arg("enddate"), py::arg("methodname"), py::arg("stationname"), py::arg("data_type"),
      py::arg("base_type"), py::arg("itemname") = "全部", py::arg("gzip_flag") = false,
      py::arg("my_split_lines") = true, py::arg("pointid") = "");

  // Computed once, here, in this order: every call that omits them gets the
  // moment of import.
  py::object dt = m.attr("dt");
  py::object startdate = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
  py::object enddate = dt.attr("datetime").attr("today")();
  def(m, "fetching_dialog", &fetching_dialog, docs::kFetchingDialogDual, py::arg("conn"),
      py::arg("startdate") = startdate, py::arg("enddate") = enddate, py::arg("methodname") = "全部",
      py::arg("stationname") = "全部", py::arg("itemname") = "全部", py::arg("log_type") = "313");

  // The functions find their module by this name at call time. It is taken
  // from the first initialisation that completes: a later load of this same
  // library under another name (or one that fails, as outside the package)
  // must not redirect the functions of the module already in use.
  if (name_storage().empty()) name_storage() = m.attr("__name__").cast<std::string>();
}
