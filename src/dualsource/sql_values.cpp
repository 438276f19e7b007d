#include "dualsource/sql_values.h"

#include "dualsource/dualsource.h"
#include "glue/interp.h"

namespace precuro::dualsource {

std::string mysql_escape(const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) glue::not_text(value);
  py::object escape = glue::module_attr(module_name(), "pymysql").attr("converters").attr("escape_string");
  return escape(value).cast<std::string>();
}

py::object like_pattern(const py::object& value) { return py::str("%%") + value + py::str("%%"); }

}  // namespace precuro::dualsource
