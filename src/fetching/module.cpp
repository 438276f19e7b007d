#include "fetch_common/fetch_bindings.h"
#include "fetching/fetching.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"
#include "glue/signatures.h"

PYBIND11_MODULE(fetching, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  namespace sig = precuro::signatures;
  using namespace precuro::fetching;
  using precuro::glue::bind;
  using precuro::glue::def;

  bind(m, "configparser", py::module_::import("configparser"));
  bind(m, "dt", py::module_::import("datetime"));
  bind(m, "gzip", py::module_::import("gzip"));
  bind(m, "sys", py::module_::import("sys"));
  bind(m, "os", py::module_::import("os"));
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));
  bind(m, "create_engine", py::module_::import("sqlalchemy").attr("create_engine"));
  bind(m, "tsc", precuro::glue::import_sibling(m, "cleaning"));

  def(m, sig::kConnToOracle, &conn_to_Oracle, docs::kConnToOracle);
  def(m, sig::kTimeseriesInfo, &timeseries_info, docs::kTimeseriesInfo);
  def(m, sig::kLoadDaily, &load_Oracle_data_daily, docs::kLoadDaily);
  def(m, sig::kLoadResistivity, &load_Oracle_data_resistivity_year, docs::kLoadResistivity);
  def(m, sig::kLoadWater, &load_Oracle_data_water_year, docs::kLoadWater);
  precuro::fetch_common::def_fetching_data(m, &fetching_data, docs::kFetchingData);
  precuro::fetch_common::def_fetching_dialog(m, &fetching_dialog, docs::kFetchingDialog);
  def(m, sig::kFetchingDialogZq, &fetching_dialog_zq, docs::kFetchingDialogZq);
  precuro::glue::finish_module(m, docs::kFetchingModule);

  // Last: only an initialisation that completes names the module.
  fetching_module.name.settle(m);
}
