// Module functions as the interpreter's own built-in functions.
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
// The binding itself stays pybind11's: the modules bind with m.def, with
// pybind11's signatures turned off (signatures_from_docstrings), so that the
// first line of the docstring ("name(params)\n--\n\n") gives
// inspect.signature and help() the parameters and defaults; the call, its
// argument binding and its TypeError are pybind11's.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::glue {

namespace py = pybind11;

// While one lives, around a module's m.def calls, pybind11 writes no
// signature of its own into the docstrings: the first line of each docstring
// (see docstrings.h) is the signature.
struct signatures_from_docstrings {
  signatures_from_docstrings() { options.disable_function_signatures(); }
  py::options options;
};

// Replaces every function m.def has bound to `m` with a built-in function of
// `m` that calls it. Called once, after the module's last m.def.
void expose_functions(py::module_& m);

}  // namespace precuro::glue
