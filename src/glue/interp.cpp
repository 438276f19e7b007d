/*
 * The interp.h helpers on the C API: each checks the call's error return, turns a set Python error
 * into py::error_already_set, and owns new references through reinterpret_steal.
 */
#include "glue/interp.h"

#include "core/mistake_texts.h"

namespace precuro::glue {

py::object module_attr(const char* module, const char* name) { return py::module_::import(module).attr(name); }

py::object import_sibling(py::module_& m, const char* sibling) {
  py::dict globals = m.attr("__dict__");
  py::tuple fromlist = py::make_tuple(sibling);
  py::str empty("");
  // An empty name at level 1 with the module's globals resolves the parent package from
  // __package__ or __name__ and returns that package; outside a package this raises ImportError,
  // as a relative import would.
  PyObject* pkg = PyImport_ImportModuleLevelObject(empty.ptr(), globals.ptr(), nullptr, fromlist.ptr(), 1);
  if (pkg == nullptr) throw py::error_already_set();
  py::object package = py::reinterpret_steal<py::object>(pkg);
  return package.attr(sibling);
}

void bind(py::module_& m, const char* name, py::handle value) { m.attr(name) = value; }

void request_exit(const char* module, int status) {
  module_attr(module, "sys").attr("exit")(status);
  // sys.exit always raises; a rebound `sys` whose exit returns still must
  // not let the call go on.
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

bool truthy(const py::handle& value) {
  const int r = PyObject_IsTrue(value.ptr());
  // PyObject_IsTrue gives -1 when __bool__ or __len__ raised, leaving that exception set.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object attr_or(const py::handle& value, const char* name, py::object otherwise) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return otherwise;
}

bool has_attr(const py::handle& value, const char* name) {
  PyObject* found = PyObject_GetAttrString(value.ptr(), name);
  if (found != nullptr) {
    Py_DECREF(found);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

void not_text(const py::handle& value) {
  PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

core::stop_check signal_check() {
  // The context pointer is unused; each check takes the GIL, and a true result means a handler
  // raised and left its exception set for without_gil to throw.
  return {[](void*) {
            py::gil_scoped_acquire gil;
            return PyErr_CheckSignals() != 0;
          },
          nullptr};
}

void add_note(const py::handle& error, const py::str& note) {
  if (has_attr(error, "add_note")) {
    error.attr("add_note")(note);
    return;
  }
  // Without add_note a traceback prints the __notes__ list: a missing or None list is created and
  // set first, an existing one is appended to.
  py::object notes = attr_or(error, "__notes__", py::none());
  if (notes.is_none()) {
    notes = py::list();
    error.attr("__notes__") = notes;
  }
  notes.attr("append")(note);
}

py::str str_of(std::string_view utf8) { return py::str(utf8.data(), utf8.size()); }

std::string shown(const py::handle& value) {
  const std::string text = py::repr(value).cast<std::string>();
  if (hints::characters(text) <= hints::kShownWhole) return text;
  // For an exact str the size reported is the length of the str itself, not of its longer quoted
  // repr; a str subclass falls through to the repr's characters.
  if (PyUnicode_CheckExact(value.ptr())) return hints::shortened(text, true, py::len(value), "characters");
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    const std::size_t items = py::len(value);
    return hints::shortened(text, false, items, items == 1 ? "item" : "items");
  }
  return hints::shortened(text, false, hints::characters(text), "characters");
}

bool utf8_of(const py::handle& value, std::string& out) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

py::object compare(const py::handle& left, const py::handle& right, int op) {
  // op is one of the C API's comparison codes such as Py_EQ; the result is whatever the comparison
  // method returns, a frame for frames.
  PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace precuro::glue
