// The sampling and database-kind labels of an observation request, read the
// same way by both fetch modules.
//
// Contracts
// - Needs the GIL; sends no statement; calls back into Python only for the
//   repr of a value it refuses. Throws `refusal` (refusal.h) for a label it
//   does not know; a repr that fails passes as py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "core/vocabulary.h"
#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The sampling of a `data_type` label and the code of a `base_type` label,
// checked in that order. Anything else (another text or no text at all) is
// refused (refusal.h) with "no database type selected!" and a line saying
// what was given and what is accepted (with the other label argument, to
// recognise the two swapped); the public functions end the call with
// sys.exit(1) on it: a label nobody knows ends the script as a failure, not
// with the success status.
struct request_labels {
  vocabulary::sampling sampling;
  std::string_view base_type_id;
};
request_labels labels_or_refuse(const py::object& data_type, const py::object& base_type);

// True when `value` is a str equal to "全部": every method, station or item.
bool is_all(const py::handle& value);

}  // namespace precuro::fetch_common
