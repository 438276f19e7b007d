// Small helpers for talking to the interpreter from the modules.
//
// Functions reach the modules they use through their own module's attributes
// at call time (`pd`, `sys`, `tsc`, ...), so that rebinding an attribute
// changes what later calls use. Nothing here keeps an owning reference to a
// Python object beyond one call.
//
// Contracts
// - Every function needs the GIL, but the work handed to without_gil and
//   alongside, which runs without it. None sends a statement.
// - A Python exception passes as py::error_already_set: what an attribute,
//   an import, a truth value, a comparison or a note raises (these call
//   back into Python: properties, __bool__, __eq__ and the like); SystemExit
//   from request_exit, TypeError from not_text, UnicodeDecodeError from
//   str_of for bytes that are not UTF-8, UnicodeEncodeError from utf8_of
//   for a str that has no UTF-8 (a lone surrogate), and the signal handler's
//   exception (KeyboardInterrupt) from without_gil and alongside::get.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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

// `hasattr(value, name)` and `getattr(value, name, otherwise)` as the
// interpreter runs them: only an AttributeError means "no such attribute".
// Any other exception of the lookup (a property that fails, a Ctrl-C while
// it runs) reaches the caller, where pybind11's hasattr and getattr with a
// default would clear it and answer as if the attribute were missing.
bool has_attr(const py::handle& value, const char* name);
py::object attr_or(const py::handle& value, const char* name, py::object otherwise);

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

// A caller's value as a message quotes it: its repr, shortened when long
// (hints::shortened: the first characters and the size of a str, list or
// tuple, or of the repr).
std::string shown(const py::handle& value);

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

// Native work that runs on a thread of its own while the caller goes on with
// other work of the same call, for two parts that share nothing but what
// they read: the parse of the texts beside the repeat of the other columns.
// The same rules as for without_gil hold for `work`. On one core, or when
// `separate` is false, or when no thread can be started, nothing runs until
// get(), which then runs the work itself, without the GIL.
//
// A thread is never left running: get() waits for it, and the destructor (an
// error of the caller's own part) tells it to stop at its next check and
// waits. While get() waits, Ctrl-C stops the work as it would stop it in
// without_gil.
template <typename T>
class alongside {
 public:
  template <typename Work>
  alongside(Work&& work, bool separate) : work_(std::forward<Work>(work)) {
    if (separate && std::thread::hardware_concurrency() > 1) {
      try {
        running_ = std::async(std::launch::async, [this] { return work_(core::stop_check{stop_requested, &stop_}); });
      } catch (const std::system_error&) {
        // No thread to be had (a process at its limit): get() does the work.
      }
    }
  }
  alongside(const alongside&) = delete;
  alongside& operator=(const alongside&) = delete;
  ~alongside() {
    stop_.store(true, std::memory_order_relaxed);
    if (running_.valid()) running_.wait();
  }

  // The work's result, or its exception. Called with the GIL held.
  T get() {
    if (!running_.valid()) return without_gil(work_);
    bool interrupted = false;
    {
      py::gil_scoped_release nogil;
      while (running_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        {
          py::gil_scoped_acquire gil;
          interrupted = PyErr_CheckSignals() != 0;
        }
        if (interrupted) {
          stop_.store(true, std::memory_order_relaxed);
          running_.wait();
          break;
        }
      }
    }
    if (interrupted) throw py::error_already_set();  // the handler's exception
    return running_.get();
  }

 private:
  static bool stop_requested(void* flag) {
    return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
  }

  std::function<T(const core::stop_check&)> work_;
  std::atomic<bool> stop_{false};
  std::future<T> running_;
};

}  // namespace precuro::glue
