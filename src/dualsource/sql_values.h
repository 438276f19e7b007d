// Caller and dictionary values on their way into a MySQL statement.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace precuro::dualsource {

namespace py = pybind11;

// The body of a MySQL string literal, escaped by the driver the module holds
// (`pymysql.converters.escape_string`): MySQL reads a backslash as an escape
// too, so doubling the quotes would not be enough. Anything but a str fails
// as joining it to the quote would.
std::string mysql_escape(const py::handle& value);

// "%%" + value + "%%": the pattern of a LIKE parameter, which matches `value`
// anywhere in the name.
py::object like_pattern(const py::object& value);

}  // namespace precuro::dualsource
