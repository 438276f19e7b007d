#include "glue/expose.h"

#include <array>
#include <cstring>
#include <utility>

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

}  // namespace

void expose(py::module_& m, const char* name, py::object impl, const char* doc) {
  if (g_used == kSlots) throw py::import_error("precuro: no slot left to expose " + std::string(name));
  const std::size_t slot = g_used++;
  g_impl[slot] = impl.release().ptr();
  auto* def = new PyMethodDef{strdup(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kForward[slot])),
                              METH_FASTCALL | METH_KEYWORDS, strdup(doc)};
  PyObject* fn = PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr());
  if (fn == nullptr) throw py::error_already_set();
  m.add_object(name, py::reinterpret_steal<py::object>(fn), /*overwrite=*/true);
}

}  // namespace precuro::glue
