#include "glue/expose.h"

#include <pybind11/eval.h>

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "glue/interp.h"

namespace precuro::glue {
namespace {

using signatures::fallback;
using signatures::kMaxParams;

// What a call of one exposed function needs: pybind11's function, the
// parameter names (interned, so that a keyword is usually found by
// identity) and defaults (null for a required parameter). Kept for the life
// of the process, as the method tables of C extensions are.
struct slot {
  PyObject* impl = nullptr;
  std::string name;
  std::string module;
  std::size_t count = 0;
  std::size_t positional = 0;  // the parameters a call may give by position, first
  std::array<PyObject*, kMaxParams> names{};
  std::array<PyObject*, kMaxParams> defaults{};
  // A Python function of the same parameters, made at the first wrong call:
  // calling it with that call's arguments raises the interpreter's TypeError.
  PyObject* mirror = nullptr;
};

// A C function pointer carries no data, so each exposed function gets its
// own forwarder from a fixed table, and the forwarder finds its slot.
constexpr std::size_t kSlots = 64;
std::array<slot*, kSlots> g_slots{};
std::size_t g_used = 0;

using fastcall_keywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// def <name>(<p>, <p>=None, ..., *, <p>=None): pass
PyObject* make_mirror(slot& s) {
  std::string source = "def " + s.name + "(";
  for (std::size_t i = 0; i < s.count; ++i) {
    if (i) source += ", ";
    if (i == s.positional) source += "*, ";
    source += PyUnicode_AsUTF8(s.names[i]);
    if (s.defaults[i]) source += "=None";
  }
  source += "):\n    pass\n";
  py::dict scope;
  scope["__name__"] = py::str(s.module);
  py::exec(py::str(source), scope);
  return py::object(scope[py::str(s.name)]).release().ptr();
}

// The interpreter's TypeError for a call that does not bind.
PyObject* wrong_call(slot& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (s.mirror == nullptr) {
    try {
      s.mirror = make_mirror(s);
    } catch (py::error_already_set& error) {
      error.restore();
      return nullptr;
    } catch (const std::exception& error) {  // no C++ exception may leave a C function
      PyErr_SetString(PyExc_SystemError, error.what());
      return nullptr;
    }
  }
  PyObject* result = PyObject_Vectorcall(s.mirror, args, static_cast<std::size_t>(nargs), kwnames);
  if (result == nullptr) return nullptr;
  Py_DECREF(result);
  PyErr_Format(PyExc_SystemError, "%s(): arguments refused but bound by Python", s.name.c_str());
  return nullptr;
}

// The index of the parameter named `key`, or count when there is none.
std::size_t parameter_of(const slot& s, PyObject* key) {
  for (std::size_t i = 0; i < s.count; ++i)
    if (s.names[i] == key) return i;
  for (std::size_t i = 0; i < s.count; ++i)
    if (PyUnicode_Compare(s.names[i], key) == 0) return i;
  PyErr_Clear();  // a key that is no str compares as an error: it names no parameter
  return s.count;
}

PyObject* call(slot& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > static_cast<Py_ssize_t>(s.positional)) return wrong_call(s, args, nargs, kwnames);
  std::array<PyObject*, kMaxParams> bound{};
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t given = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < given; ++k) {
      const std::size_t i = parameter_of(s, PyTuple_GET_ITEM(kwnames, k));
      if (i == s.count || bound[i] != nullptr) return wrong_call(s, args, nargs, kwnames);
      bound[i] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < s.count; ++i)
    if (bound[i] == nullptr) {
      if (s.defaults[i] == nullptr) return wrong_call(s, args, nargs, kwnames);
      bound[i] = s.defaults[i];
    }
  return PyObject_Vectorcall(s.impl, bound.data(), s.count, nullptr);
}

template <std::size_t I>
PyObject* forward(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call(*g_slots[I], args, nargs, kwnames);
}

template <std::size_t... I>
constexpr std::array<fastcall_keywords, kSlots> forwarders(std::index_sequence<I...>) {
  return {&forward<I>...};
}

constexpr std::array<fastcall_keywords, kSlots> kForward = forwarders(std::make_index_sequence<kSlots>{});

// The default as the signature line shows it: Python's ascii() of the value
// (inspect.signature needs an ASCII line), or the words of an at_import
// default in angle brackets, as a text.
std::string shown(const signatures::param& p, const py::object& value) {
  switch (p.kind) {
    case fallback::at_import:
      return py::reinterpret_steal<py::str>(PyObject_ASCII(py::str("<" + std::string(p.text) + ">").ptr()))
          .cast<std::string>();
    default: {
      PyObject* text = PyObject_ASCII(value.ptr());
      if (text == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(text).cast<std::string>();
    }
  }
}

}  // namespace

namespace detail {

void expose(py::module_& m, const char* name, const signatures::param* params, std::size_t count, py::object impl,
            const char* doc, std::vector<py::object> computed) {
  if (g_used == kSlots) throw py::import_error("precuro: no slot left to expose " + std::string(name));
  auto s = std::make_unique<slot>();
  s->name = name;
  s->module = m.attr("__name__").cast<std::string>();
  s->count = count;
  s->positional = count;

  std::string line = s->name + "(";
  py::list declared;
  std::size_t next_computed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const signatures::param& p = params[i];
    py::str param_name(p.name);
    PyUnicode_InternInPlace(&param_name.ptr());
    py::object value;
    switch (p.kind) {
      case fallback::none: break;
      case fallback::text: value = py::str(p.text); break;
      case fallback::no: value = py::bool_(false); break;
      case fallback::yes: value = py::bool_(true); break;
      case fallback::nothing: value = py::none(); break;
      case fallback::at_import:
        if (next_computed == computed.size())
          throw py::import_error("precuro: no value computed for " + s->name + "'s " + p.name);
        value = computed[next_computed++];
        break;
    }
    if (p.keyword_only && s->positional == count) {
      // Python's own mark, here and in _signatures, before the first of them.
      s->positional = i;
      line += i ? ", *" : "*";
      declared.append(py::make_tuple(py::str("*")));
      line += ", ";
    } else if (!p.keyword_only && s->positional != count) {
      throw py::import_error("precuro: " + s->name + " declares " + p.name + " after a keyword-only parameter");
    } else if (i) {
      line += ", ";
    }
    line += p.name;
    if (value) line += "=" + shown(p, value);
    if (!value)
      declared.append(py::make_tuple(param_name));
    else if (p.kind == fallback::at_import)
      declared.append(py::make_tuple(param_name, value, py::str(p.text)));
    else
      declared.append(py::make_tuple(param_name, value));
    s->names[i] = param_name.release().ptr();
    s->defaults[i] = value ? value.release().ptr() : nullptr;
  }
  if (next_computed != computed.size())
    throw py::import_error("precuro: values computed for no parameter of " + s->name);
  line += ")\n--\n\n";

  if (!has_attr(m, "_signatures")) m.attr("_signatures") = py::dict();
  m.attr("_signatures")[py::str(s->name)] = py::tuple(declared);

  // The name and the docstring live as long as the function, and so for good.
  const std::size_t index = g_used++;
  s->impl = impl.release().ptr();
  auto* def = new PyMethodDef{(new std::string(s->name))->c_str(),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForward[index])),
                              METH_FASTCALL | METH_KEYWORDS, (new std::string(line + doc))->c_str()};
  g_slots[index] = s.release();
  PyObject* fn = PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  m.add_object(name, py::reinterpret_steal<py::object>(fn), /*overwrite=*/true);
}

}  // namespace detail

void finish_module(py::module_& m, const char* doc) {
  m.doc() = doc;
  py::list names;
  for (const auto& item : py::reinterpret_borrow<py::dict>(m.attr("_signatures")))
    if (item.first.cast<std::string>().front() != '_') names.append(item.first);
  m.attr("__all__") = names;
}

}  // namespace precuro::glue
