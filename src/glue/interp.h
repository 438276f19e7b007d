// Small helpers for talking to the interpreter from the modules.
//
// Functions reach the modules they use through their own module's attributes
// at call time (`pd`, `sys`, `tsc`, ...), so that rebinding an attribute
// changes what later calls use. Nothing here keeps an owning reference to a
// Python object beyond one call.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace precuro::glue {

namespace py = pybind11;

// The attribute `name` of the already imported module `module`.
py::object module_attr(const char* module, const char* name);

// `from . import <sibling>` as the interpreter runs it inside `m`: a relative
// import at level 1, which fails the same way for a module living outside
// its package.
py::object import_sibling(py::module_& m, const char* sibling);

// Binds `value` as the attribute `name` of `m`.
void bind(py::module_& m, const char* name, py::handle value);

// Ends the call the way sys.exit(status) does, through the module's `sys`.
[[noreturn]] void request_exit(const char* module, int status);

// The truth value the interpreter gives `value` (`if value:`).
bool truthy(const py::handle& value);

// `left <op> right` as the interpreter evaluates it, result kept as an object
// (element-wise for frames), where pybind11's comparison operators give bool.
py::object compare(const py::handle& left, const py::handle& right, int op);

// The TypeError of `"..." + value` for a `value` that is not text, in the
// interpreter's own words.
[[noreturn]] void not_text(const py::handle& value);

// A str of the UTF-8 text.
py::str str_of(std::string_view utf8);

}  // namespace precuro::glue
