// Caller and dictionary values on their way into a MySQL statement.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace precuro::dualsource {

namespace py = pybind11;

// The body of a MySQL string literal holding `value`, escaped as `conn`'s
// cursors render a parameter (`mogrify`). The driver follows the session's
// SQL mode: by default a backslash escapes too, so doubling the quotes would
// not be enough; under NO_BACKSLASH_ESCAPES a backslash is an ordinary
// character and backslash escaping would end the literal early. A
// connection whose cursors render no parameters gets the escaping of the
// driver the module holds (`pymysql.converters.escape_string`), which
// assumes the default mode. Anything but a str fails as joining it to the
// quote would.
std::string mysql_escape(const py::object& conn, const py::handle& value);

// "%%" + value + "%%": the pattern of a LIKE parameter, which matches `value`
// anywhere in the name.
py::object like_pattern(const py::object& value);

}  // namespace precuro::dualsource
