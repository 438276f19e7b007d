/*
 * Helpers between pandas frames and C++ values, each reaching pandas through the named module's
 * `pd` attribute at call time. read_sql runs a query with two known warnings silenced only while
 * it runs; the rest render a day as text, read a column as strings, and change the case of names
 * in place.
 */
#include "glue/frames.h"

#include "glue/interp.h"

namespace precuro::glue {

py::object read_sql(const char* module, const py::object& sql, const py::object& conn,
                    const py::object& params) {
  py::object pd = module_attr(module, "pd");
  py::object warnings = py::module_::import("warnings");
  // The guard is entered and left by hand, so each path out of the try must reach exactly one
  // __exit__, which undoes the filters set below.
  py::object guard = warnings.attr("catch_warnings")();
  guard.attr("__enter__")();
  py::object result;
  try {
    py::object builtins = py::module_::import("builtins");
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "pandas only supports SQLAlchemy connectable",
                                    py::arg("category") = builtins.attr("UserWarning"));
    // The MySQL name queries pass their one parameter as a set, which
    // PyMySQL still renders but announces as deprecated on every call.
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "single argument is deprecated",
                                    py::arg("category") = builtins.attr("DeprecationWarning"));
    // This tests that the handle is non-null, not Python truth: a None from the caller still goes
    // to read_sql as params=None.
    if (params)
      result = pd.attr("read_sql")(sql, py::arg("con") = conn, py::arg("params") = params);
    else
      result = pd.attr("read_sql")(sql, py::arg("con") = conn);
  } catch (py::error_already_set& e) {
    guard.attr("__exit__")(e.type(), e.value(), e.trace());
    throw;
  }
  guard.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

std::string day_text(const char* module, const py::object& value) {
  return module_attr(module, "pd").attr("to_datetime")(value).attr("strftime")("%Y%m%d").cast<std::string>();
}

std::vector<std::string> column_text(const py::object& frame, const char* column) {
  std::vector<std::string> out;
  // Each cell goes through Python str(), so a missing value comes out as its text, such as "nan"
  // or "None", not as an empty string.
  for (py::handle cell : frame[column]) out.push_back(py::str(cell).cast<std::string>());
  return out;
}

void lower_columns(const py::object& frame) {
  frame.attr("columns") = frame.attr("columns").attr("str").attr("lower")();
}

void upper_columns(const py::object& frame) {
  frame.attr("columns") = frame.attr("columns").attr("str").attr("upper")();
}

std::string column_name(name_case names, std::string_view name) {
  std::string out(name);
  // Only ASCII A to Z are lowered, byte by byte, so other UTF-8 bytes pass unchanged, where
  // pandas' str.lower in lower_columns also lowers non-ASCII letters.
  if (names == name_case::lowered)
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void apply_case(const py::object& frame, name_case names) {
  if (names == name_case::lowered) lower_columns(frame);
}

void upper_index_name(const py::object& frame) {
  py::object index = frame.attr("index");
  py::object name = index.attr("name");
  if (truthy(name)) index.attr("name") = name.attr("upper")();
}

void set_column(const py::object& frame, const char* name, const py::object& value) {
  // get_loc turns the label into a position and isetitem replaces the column there; a label not
  // among the columns raises KeyError.
  frame.attr("isetitem")(frame.attr("columns").attr("get_loc")(name), value);
}

bool utf8_of(const py::handle& value, std::string& out) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace precuro::glue
