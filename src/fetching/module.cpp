/*
 * Initialises the Python extension module fetching. It records the os module and sqlalchemy's
 * create_engine with the shared fetch bindings, binds the functions of precuro::fetching with
 * their signatures and docstrings, and adds the fetch_common definitions that are templated on
 * fetching_module. It then finishes the module with its docstring.
 */
#include "fetch_common/fetch_bindings.h"
#include "fetching/fetching.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"
#include "glue/signatures.h"

PYBIND11_MODULE(fetching, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  namespace fc = precuro::fetch_common;
  namespace sig = precuro::signatures;
  using namespace precuro::fetching;
  using precuro::glue::def;

  // Both imports run while the module initialises, so importing fetching raises if sqlalchemy
  // cannot be imported.
  fc::bind_fetch_imports(m, {"os", py::module_::import("os")},
                         {"create_engine", py::module_::import("sqlalchemy").attr("create_engine")});

  def(m, sig::kConnToOracle, &conn_to_Oracle, docs::kConnToOracle);
  def(m, sig::kTimeseriesInfo, &timeseries_info, docs::kTimeseriesInfo);
  def(m, sig::kLoadDaily, &load_Oracle_data_daily, docs::kLoadDaily);
  def(m, sig::kLoadResistivity, &load_Oracle_data_resistivity_year, docs::kLoadResistivity);
  def(m, sig::kLoadWater, &load_Oracle_data_water_year, docs::kLoadWater);
  fc::def_fetching_data<fetching_module>(m, docs::kFetchingData);
  fc::def_fetching_dialog<fetching_module>(m, docs::kFetchingDialog);
  def(m, sig::kFetchingDialogZq, &fetching_dialog_zq, docs::kFetchingDialogZq);
  fc::def_inventory_and_availability<fetching_module>(m);
  fc::def_plan_and_read<fetching_module>(m);
  precuro::glue::finish_module(m, docs::kFetchingModule);

  // Last: only an initialisation that completes names the module.
  fetching_module.name.settle(m);
}
