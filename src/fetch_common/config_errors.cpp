/*
 * Rebuilds configparser's interpolation, missing-header and parsing errors as new instances of the
 * same class, whose messages name the files, section, option, source or line numbers but not the
 * offending value or line. config_error_to_show picks the case by matching e against
 * configparser's classes, interpolation first, and copies the identifying attributes onto the new
 * error; raise_config_error raises that error, or rethrows e unchanged when no case applied.
 */
#include "fetch_common/config_errors.h"

namespace precuro::fetch_common {

namespace {

// 'a' or 'b': the value came from the last of them that sets it.
py::object file_names(const py::handle& files) {
  // Each path is shown by its repr, so ['a.ini', 'b.ini'] becomes 'a.ini' or 'b.ini'.
  py::list names;
  for (py::handle file : files) names.append(py::repr(file));
  return py::str(" or ").attr("join")(names);
}

// The three subclasses are tested before the generic text; any other InterpolationError subclass
// gets the fallback.
const char* interpolation_fault(const py::error_already_set& e, const py::module_& cp) {
  if (e.matches(cp.attr("InterpolationMissingOptionError"))) return "a reference '%(name)s' names no option";
  if (e.matches(cp.attr("InterpolationSyntaxError")))
    return "'%' must be followed by '%' or '(', as in '%%' or '%(name)s'";
  if (e.matches(cp.attr("InterpolationDepthError")))
    return "references '%(name)s' nest too deep or refer back to themselves";
  return "it cannot be interpolated";
}

// An instance of the original's class, made without its constructor, whose
// arguments are the quoted text.
py::object same_class(const py::object& original, const py::module_& cp, const py::object& message) {
  py::object cls = py::type::of(original);
  // __new__ skips the class's own constructor and its arguments; Error.__init__ then stores the
  // message as the error's only argument and its message attribute.
  py::object error = cls.attr("__new__")(cls);
  cp.attr("Error").attr("__init__")(error, message);
  return error;
}

}  // namespace

py::object config_error_to_show(const py::error_already_set& e, const py::handle& files) {
  py::module_ cp = py::module_::import("configparser");
  const py::object& original = e.value();
  if (e.matches(cp.attr("InterpolationError"))) {
    py::object section = original.attr("section");
    py::object option = original.attr("option");
    py::object message = py::str("Bad value of option {!r} in section {!r} of {}: {}")
                             .format(option, section, file_names(files), interpolation_fault(e, cp));
    py::object error = same_class(original, cp, message);
    error.attr("section") = section;
    error.attr("option") = option;
    return error;
  }
  if (e.matches(cp.attr("MissingSectionHeaderError"))) {
    py::object source = original.attr("source");
    py::object lineno = original.attr("lineno");
    py::object error = same_class(
        original, cp, py::str("File contains no section headers.\nfile: {!r}, line: {}").format(source, lineno));
    error.attr("source") = source;
    error.attr("lineno") = lineno;
    return error;
  }
  if (e.matches(cp.attr("ParsingError"))) {
    py::object source = original.attr("source");
    py::object message = py::str("Source contains parsing errors: {!r}").format(source);
    for (py::handle fault : original.attr("errors"))
      message = message + py::str("\n\t[line {:2d}]").format(fault[py::int_(0)]);
    py::object error = same_class(original, cp, message);
    error.attr("source") = source;
    return error;
  }
  return original;
}

void raise_config_error(const py::error_already_set& e, const py::handle& files) {
  py::object error = config_error_to_show(e, files);
  // Identity with e's value means no case matched, so the original exception propagates as it was.
  if (error.is(e.value())) throw e;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace precuro::fetch_common
