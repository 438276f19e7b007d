#include "dualsource/dualsource.h"
#include "fetch_common/fetch_bindings.h"
#include "fetch_common/oracle_driver.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"

PYBIND11_MODULE(dualsource, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  using namespace precuro::dualsource;
  using precuro::glue::bind;

  const precuro::glue::signatures_from_docstrings signatures;

  bind(m, "configparser", py::module_::import("configparser"));
  bind(m, "dt", py::module_::import("datetime"));
  bind(m, "gzip", py::module_::import("gzip"));
  bind(m, "sys", py::module_::import("sys"));
  bind(m, "orcl", precuro::fetch_common::import_oracle_driver());
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));
  bind(m, "pymysql", py::module_::import("pymysql"));
  bind(m, "tsc", precuro::glue::import_sibling(m, "cleaning"));

  m.def("conn_to_Oracle", &conn_to_Oracle, docs::kConnToOracleDirect, py::arg("basetype"));
  m.def("conn_to_MySQL", &conn_to_MySQL, docs::kConnToMySQL, py::arg("basetype"));
  m.def("timeseries_info", &timeseries_info, docs::kTimeseriesInfoDual, py::arg("conn"));
  m.def("load_Oracle_data_daily", &load_Oracle_data_daily, docs::kLoadDaily, py::arg("conn"), py::arg("period"),
        py::arg("is_preprocessed"), py::arg("item"), py::arg("datatype"), py::arg("gzip_flag") = false);
  m.def("load_Oracle_data_resistivity_year", &load_Oracle_data_resistivity_year, docs::kLoadResistivityDual,
        py::arg("conn"));
  m.def("load_Oracle_data_water_year", &load_Oracle_data_water_year, docs::kLoadWater, py::arg("conn"));
  precuro::fetch_common::def_fetching_data(m, &fetching_data, docs::kFetchingDataDual);
  precuro::fetch_common::def_fetching_dialog(m, &fetching_dialog, docs::kFetchingDialogDual);
  precuro::glue::expose_functions(m);

  // Last: only an initialisation that completes names the module.
  dualsource_module.name.settle(m);
}
