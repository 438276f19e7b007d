// Module functions as the interpreter's own built-in functions, their
// arguments bound as a Python function of the declared parameters binds
// them.
//
// Why this exists beside pybind11's m.def: pybind11 binds each function to a
// record object of its own, and the interpreter shows that object wherever
// it shows a built-in function's owner. Left so, every function of the
// package would read `<built-in method fetching_data of pybind11_builtins.
// pybind11_detail_function_record_v1_... object at 0x...>` in a notebook,
// have that type's name in its __qualname__, carry "method of pybind11_
// builtins.pybind11_detail_function_record_... instance" after its
// signature in help(), and be pickled as a call of eval that re-imports the
// module. Exposed as a built-in bound to its module, as a hand-written C
// extension's functions are, it keeps `<built-in function fetching_data>`,
// the plain name, a clean help() and a pickle by module and name
// (tests/test_package.py pins all four).
//
// And a wrong call: pybind11 answers it with its overload text, which
// prints the repr of every argument (a whole Series). Here the arguments are
// bound to the function's declaration (signatures.h) before pybind11 sees
// them: pybind11 always gets every argument, by position, and a call that
// does not bind raises the TypeError the interpreter raises for a Python
// function of the same parameters, in the running version's own words.
// pybind11 keeps what it does well: converting the result and translating
// C++ exceptions, and the call guards.
//
// Contracts
// - def, def_computed and finish_module run at import, with the GIL; they
//   raise what the interpreter raises for the module's attributes
//   (py::error_already_set). They send no statement.
// - A call of an exposed function binds its arguments with the GIL and
//   raises the interpreter's TypeError for a call that does not bind; then
//   the function itself runs, with the contract its own header states.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "glue/signatures.h"

namespace precuro::glue {

namespace py = pybind11;

namespace detail {
// Exposes `impl`, a function pybind11 wrapped, as the built-in `name` of `m`
// taking `params`; its docstring is the signature line, "--", an empty line
// and `doc`. `computed` holds the value of each at_import parameter, in
// order. Records the declaration in the module's `_signatures`.
void expose(py::module_& m, const char* name, const signatures::param* params, std::size_t count, py::object impl,
            const char* doc, std::vector<py::object> computed);
}  // namespace detail

// Binds `impl` as the function `sig` of `m`, with docstring body `doc`;
// `extra` goes to pybind11 (call guards).
template <std::size_t N, typename... Args, typename... Extra>
void def(py::module_& m, const signatures::signature<N>& sig, py::object (*impl)(Args...), const char* doc,
         const Extra&... extra) {
  static_assert(sizeof...(Args) == N, "the function takes the declared parameters");
  detail::expose(m, sig.name, sig.params.data(), N, py::cpp_function(impl, py::name(sig.name), extra...), doc, {});
}

// The same for a function with parameters computed at import (at_import):
// `computed` holds their values in order.
template <std::size_t N, typename... Args, typename... Extra>
void def_computed(py::module_& m, const signatures::signature<N>& sig, py::object (*impl)(Args...), const char* doc,
                  std::vector<py::object> computed, const Extra&... extra) {
  static_assert(sizeof...(Args) == N, "the function takes the declared parameters");
  detail::expose(m, sig.name, sig.params.data(), N, py::cpp_function(impl, py::name(sig.name), extra...), doc,
                 std::move(computed));
}

// Sets the module's docstring and its __all__: the functions bound so far,
// in order, but for the private ones ("_plan"). Called once, after the
// module's last def.
void finish_module(py::module_& m, const char* doc);

}  // namespace precuro::glue
