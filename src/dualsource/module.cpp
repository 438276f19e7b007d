#include "dualsource/dualsource.h"
#include "fetch_common/fetch_bindings.h"
#include "fetch_common/oracle_driver.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"
#include "glue/signatures.h"

PYBIND11_MODULE(dualsource, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  namespace sig = precuro::signatures;
  using namespace precuro::dualsource;
  using precuro::glue::bind;
  using precuro::glue::def;

  bind(m, "configparser", py::module_::import("configparser"));
  bind(m, "dt", py::module_::import("datetime"));
  bind(m, "gzip", py::module_::import("gzip"));
  bind(m, "sys", py::module_::import("sys"));
  bind(m, "orcl", precuro::fetch_common::import_oracle_driver());
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));
  bind(m, "pymysql", py::module_::import("pymysql"));
  bind(m, "tsc", precuro::glue::import_sibling(m, "cleaning"));

  def(m, sig::kConnToOracleDirect, &conn_to_Oracle, docs::kConnToOracleDirect);
  def(m, sig::kConnToMySQL, &conn_to_MySQL, docs::kConnToMySQL);
  def(m, sig::kTimeseriesInfo, &timeseries_info, docs::kTimeseriesInfoDual);
  def(m, sig::kLoadDaily, &load_Oracle_data_daily, docs::kLoadDaily);
  def(m, sig::kLoadResistivityDual, &load_Oracle_data_resistivity_year, docs::kLoadResistivityDual);
  def(m, sig::kLoadWater, &load_Oracle_data_water_year, docs::kLoadWater);
  precuro::fetch_common::def_fetching_data(m, &fetching_data, docs::kFetchingDataDual);
  precuro::fetch_common::def_fetching_dialog(m, &fetching_dialog, docs::kFetchingDialogDual);
  precuro::glue::finish_module(m, docs::kDualsourceModule);

  // Last: only an initialisation that completes names the module.
  dualsource_module.name.settle(m);
}
