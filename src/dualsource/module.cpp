/*
 * Defines the dualsource Python module. It attaches the Oracle driver and pymysql, registers the
 * connection, catalogue and standing-load functions with their signatures and docstrings, then
 * adds the shared fetch, dialog, inventory and plan functions instantiated for dualsource_module.
 * The module's name is settled last.
 */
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
  namespace fc = precuro::fetch_common;
  namespace sig = precuro::signatures;
  using namespace precuro::dualsource;
  using precuro::glue::def;

  // Attached under the names the connection code reads through dualsource_module: orcl and
  // pymysql.
  fc::bind_fetch_imports(m, {"orcl", fc::import_oracle_driver()}, {"pymysql", py::module_::import("pymysql")});

  def(m, sig::kConnToOracleDirect, &conn_to_Oracle, docs::kConnToOracleDirect);
  def(m, sig::kConnToMySQL, &conn_to_MySQL, docs::kConnToMySQL);
  def(m, sig::kTimeseriesInfo, &timeseries_info, docs::kTimeseriesInfoDual);
  def(m, sig::kLoadDaily, &load_Oracle_data_daily, docs::kLoadDaily);
  def(m, sig::kLoadResistivityDual, &load_Oracle_data_resistivity_year, docs::kLoadResistivityDual);
  def(m, sig::kLoadWater, &load_Oracle_data_water_year, docs::kLoadWater);
  // The template argument ties each shared function to this module's profile, so it reads through
  // the connections made here.
  fc::def_fetching_data<dualsource_module>(m, docs::kFetchingDataDual);
  fc::def_fetching_dialog<dualsource_module>(m, docs::kFetchingDialogDual);
  fc::def_inventory_and_availability<dualsource_module>(m);
  fc::def_plan_and_read<dualsource_module>(m);
  precuro::glue::finish_module(m, docs::kDualsourceModule);

  // Last: only an initialisation that completes names the module.
  dualsource_module.name.settle(m);
}
