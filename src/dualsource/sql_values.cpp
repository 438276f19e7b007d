#include "dualsource/sql_values.h"

#include "dualsource/dualsource.h"
#include "glue/interp.h"

namespace precuro::dualsource {

py::str text(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

bool truthy(const py::handle& value) {
  const int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

namespace {

// The TypeError that joining `value` to a quote raises.
[[noreturn]] void not_text(const py::handle& value) {
  PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

std::string mysql_escape(const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) not_text(value);
  py::object escape = glue::module_attr(module_name(), "pymysql").attr("converters").attr("escape_string");
  return escape(value).cast<std::string>();
}

py::object like_pattern(const py::object& value) { return py::str("%%") + value + py::str("%%"); }

}  // namespace precuro::dualsource
