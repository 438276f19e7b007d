#include "dualsource/dualsource.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/fetch_bindings.h"
#include "glue/interp.h"
#include "glue/oracle_driver.h"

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
  bind(m, "orcl", precuro::glue::import_oracle_driver());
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
  precuro::glue::def_fetching_data(m, &fetching_data, docs::kFetchingDataDual);
  precuro::glue::def_fetching_dialog(m, &fetching_dialog, docs::kFetchingDialogDual);

  // Last: only an initialisation that completes names the module.
  module_name.settle(m);
}
