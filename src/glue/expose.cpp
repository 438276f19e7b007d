#include "glue/expose.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace precuro::glue {
namespace {

// A C function pointer carries no data, so each exposed function gets its
// own forwarder from a fixed table, and the forwarder finds the pybind11
// function in its slot. The slots hold their references for the life of the
// process, as the method tables of C extensions do.
constexpr std::size_t kSlots = 64;
std::array<PyObject*, kSlots> g_impl{};
std::size_t g_used = 0;

using fastcall_keywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t I>
PyObject* forward(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(g_impl[I], args, static_cast<std::size_t>(nargs), kwnames);
}

template <std::size_t... I>
constexpr std::array<fastcall_keywords, kSlots> forwarders(std::index_sequence<I...>) {
  return {&forward<I>...};
}

constexpr std::array<fastcall_keywords, kSlots> kForward = forwarders(std::make_index_sequence<kSlots>{});

// A function m.def bound: a built-in whose owner is not a module.
bool bound_by_pybind11(const py::handle& value) {
  return PyCFunction_Check(value.ptr()) && !PyModule_Check(PyCFunction_GET_SELF(value.ptr()));
}

void expose(py::module_& m, const char* name, py::object impl) {
  if (g_used == kSlots) throw py::import_error("precuro: no slot left to expose " + std::string(name));
  // pybind11's own name and docstring, which live as long as `impl`, and so
  // for good once its slot holds it.
  const PyMethodDef* bound = reinterpret_cast<PyCFunctionObject*>(impl.ptr())->m_ml;
  const std::size_t slot = g_used++;
  g_impl[slot] = impl.release().ptr();
  auto* def = new PyMethodDef{bound->ml_name,
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForward[slot])),
                              METH_FASTCALL | METH_KEYWORDS, bound->ml_doc};
  PyObject* fn = PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  m.add_object(name, py::reinterpret_steal<py::object>(fn), /*overwrite=*/true);
}

}  // namespace

void expose_functions(py::module_& m) {
  std::vector<std::pair<std::string, py::object>> bound;
  for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__")))
    if (bound_by_pybind11(value))
      bound.emplace_back(name.cast<std::string>(), py::reinterpret_borrow<py::object>(value));
  for (auto& [name, impl] : bound) expose(m, name.c_str(), std::move(impl));
}

}  // namespace precuro::glue
