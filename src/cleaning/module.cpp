#include <string>

#include "cleaning/cleaning.h"
#include "glue/interp.h"

namespace precuro::cleaning {

namespace {
std::string& name_storage() {
  static std::string name;
  return name;
}
}  // namespace

const char* module_name() { return name_storage().c_str(); }

}  // namespace precuro::cleaning

PYBIND11_MODULE(cleaning, m) {
  namespace py = pybind11;
  using namespace precuro::cleaning;
  using precuro::glue::bind;

  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));

  m.def("split_lines", &split_lines, py::arg("df"), py::arg("sample_by_seconds"));
  m.def("concat_df", &concat_df, py::arg("df_1"), py::arg("df_2"));
  m.def("remove_steps_v2", &remove_steps_v2, py::arg("df"), py::arg("remove_peaks_steps") = false);

  // The functions find their module by this name at call time. It is taken
  // from the first initialisation that completes: a later load of this same
  // library under another name (or one that fails, as outside the package)
  // must not redirect the functions of the module already in use.
  if (name_storage().empty()) name_storage() = m.attr("__name__").cast<std::string>();
}
