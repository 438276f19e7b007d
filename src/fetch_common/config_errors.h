// Configuration errors told without what the file holds.
//
// configparser quotes the raw value in its interpolation errors and the
// offending line in its parse errors, and either may be a password. The
// connection functions show or raise an error of the same class instead, so
// that callers catching the class still catch it, which names only the
// files, the section and the key, or the file and the line numbers.
//
// Contracts
// - Need the GIL; send no statement. They call configparser's classes to
//   make the new error; raise_config_error always raises (the new error or
//   e itself, as py::error_already_set).
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetch_common {

namespace py = pybind11;

// The error to show for `e`: for an interpolation or parse error of
// configparser a new one of its class, with the section and the option, or
// the source and the line number, of the original; for any other error e's
// own value. `files` are the paths read: an interpolation error names them,
// as the parser does not record which file a value came from.
py::object config_error_to_show(const py::error_already_set& e, const py::handle& files);

// Raises config_error_to_show(e, files) in e's place. A new error is not
// chained to e: a traceback would print e as well.
[[noreturn]] void raise_config_error(const py::error_already_set& e, const py::handle& files);

}  // namespace precuro::fetch_common
