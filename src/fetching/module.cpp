#include "fetch_common/fetch_bindings.h"
#include "fetching/fetching.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"

PYBIND11_MODULE(fetching, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  using namespace precuro::fetching;
  using precuro::glue::bind;

  const precuro::glue::signatures_from_docstrings signatures;

  bind(m, "configparser", py::module_::import("configparser"));
  bind(m, "dt", py::module_::import("datetime"));
  bind(m, "gzip", py::module_::import("gzip"));
  bind(m, "sys", py::module_::import("sys"));
  bind(m, "os", py::module_::import("os"));
  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));
  bind(m, "create_engine", py::module_::import("sqlalchemy").attr("create_engine"));
  bind(m, "tsc", precuro::glue::import_sibling(m, "cleaning"));

  m.def("conn_to_Oracle", &conn_to_Oracle, docs::kConnToOracle, py::arg("db"));
  m.def("timeseries_info", &timeseries_info, docs::kTimeseriesInfo, py::arg("conn"));
  m.def("load_Oracle_data_daily", &load_Oracle_data_daily, docs::kLoadDaily, py::arg("conn"), py::arg("period"),
        py::arg("is_preprocessed"), py::arg("item"), py::arg("datatype"), py::arg("gzip_flag") = false);
  m.def("load_Oracle_data_resistivity_year", &load_Oracle_data_resistivity_year, docs::kLoadResistivity,
        py::arg("conn"), py::arg("date_0") = "20090101");
  m.def("load_Oracle_data_water_year", &load_Oracle_data_water_year, docs::kLoadWater, py::arg("conn"));
  precuro::fetch_common::def_fetching_data(m, &fetching_data, docs::kFetchingData);
  precuro::fetch_common::def_fetching_dialog(m, &fetching_dialog, docs::kFetchingDialog);
  m.def("fetching_dialog_zq", &fetching_dialog_zq, docs::kFetchingDialogZq);
  precuro::glue::expose_functions(m);

  // Last: only an initialisation that completes names the module.
  fetching_module.name.settle(m);
}
