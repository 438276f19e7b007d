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
#include <type_traits>

#include "core/stop_check.h"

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

// Adds `note` to the notes a traceback prints under the error's message
// (add_note, Python 3.11 and later; the same __notes__ list before that),
// leaving the error's class and arguments as they are.
void add_note(const py::handle& error, const py::str& note);

// A str of the UTF-8 text.
py::str str_of(std::string_view utf8);

// The UTF-8 text of a str, or nothing for any other object.
bool utf8_of(const py::handle& value, std::string& out);

// For native work that runs without the GIL: takes the GIL for a moment and
// runs the interpreter's signal handlers, so that Ctrl-C stops the work. The
// handler's exception (KeyboardInterrupt) stays set until without_gil raises
// it.
core::stop_check signal_check();

// Runs work(signal_check()) with the GIL released and returns its result.
// `work` must not touch any Python object, nor memory that a Python object
// owns unless the caller holds a reference to that object for the whole
// call: another thread may change the caller's frame meanwhile. A stop for a
// signal reaches the caller as the handler's exception.
template <typename Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work, const core::stop_check&> {
  try {
    py::gil_scoped_release nogil;
    return work(signal_check());
  } catch (const core::stopped&) {
    throw py::error_already_set();
  }
}

}  // namespace precuro::glue
