#include "cleaning/cleaning.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/interp.h"

PYBIND11_MODULE(cleaning, m) {
  namespace py = pybind11;
  namespace docs = precuro::docs;
  using namespace precuro::cleaning;
  using precuro::glue::bind;

  const precuro::glue::signatures_from_docstrings signatures;

  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));

  m.def("split_lines", &split_lines, docs::kSplitLines, py::arg("df"), py::arg("sample_by_seconds"));
  m.def("concat_df", &concat_df, docs::kConcatDf, py::arg("df_1"), py::arg("df_2"));
  m.def("remove_steps_v2", &remove_steps_v2, docs::kRemoveSteps, py::arg("df"), py::arg("remove_peaks_steps") = false);
  precuro::glue::expose_functions(m);

  // Last: only an initialisation that completes names the module.
  module_name.settle(m);
}
