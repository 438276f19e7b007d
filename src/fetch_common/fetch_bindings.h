// The two fetch functions both fetch modules expose with the same parameters
// (signatures.h), each bound to the module's own implementation, with the
// call guard both need.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "fetch_common/frames.h"
#include "glue/expose.h"
#include "glue/signatures.h"

namespace precuro::fetch_common {

namespace py = pybind11;

template <typename Impl>
void def_fetching_data(py::module_& m, Impl impl, const char* doc) {
  glue::def(m, signatures::kFetchingData, impl, doc, py::call_guard<quiet_reads>());
}

// The two dates fetching_dialog defaults to, computed now through the
// module's `dt`, start first: every call that omits them gets the moment of
// import.
std::vector<py::object> dialog_dates(py::module_& m);

template <typename Impl>
void def_fetching_dialog(py::module_& m, Impl impl, const char* doc) {
  glue::def_computed(m, signatures::kFetchingDialog, impl, doc, dialog_dates(m), py::call_guard<quiet_reads>());
}

}  // namespace precuro::fetch_common
