/*
 * Prepares caller values for MySQL statements: mysql_escape has one of the connection's cursors
 * render the value as a parameter and keeps the text between the quotes, or uses the driver's
 * escape_string when the cursor has no mogrify; like_pattern wraps a value in percent signs for a
 * LIKE search.
 */
#include "dualsource/sql_values.h"

#include "dualsource/dualsource.h"
#include "glue/interp.h"

namespace precuro::dualsource {

std::string mysql_escape(const py::object& conn, const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) glue::not_text(value);
  py::object cursor = conn.attr("cursor")();
  py::object mogrify = py::getattr(cursor, "mogrify", py::none());
  std::string body;
  if (mogrify.is_none()) {
    py::object escape = dualsource_module.attr("pymysql").attr("converters").attr("escape_string");
    body = escape(value).cast<std::string>();
  } else {
    // The statement supplies the quotes; a literal of another shape would not fit between them.
    const std::string literal = mogrify("%s", py::make_tuple(value)).cast<std::string>();
    // A rendered literal such as 'ab' (four characters) passes and yields ab; anything shorter
    // than two characters or not quoted at both ends is refused.
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'')
      throw py::value_error("the connection renders a str parameter as " + literal + ", not as a quoted literal");
    body = literal.substr(1, literal.size() - 2);
  }
  cursor.attr("close")();
  return body;
}

py::object like_pattern(const py::object& value) { return py::str("%%") + value + py::str("%%"); }

}  // namespace precuro::dualsource
