// A request the package refuses, in one form.
//
// Inside the package a refused request is a `refusal`: the lines the public
// function prints for it, the argument concerned, the value given and the
// closest known words. The public functions turn it into their outcome at
// their edge (refused_outcome): where the caller asked for exceptions
// (precuro.set_refusals / precuro.refusals), precuro.RequestError;
// otherwise the historical outcome, the lines on the `precuro` logger, then
// None or the module's sys.exit(1). The package's own callers (the bulk
// road, the command line) call the private entry points instead, which
// raise it as precuro._messages.Refusal.
//
// Contracts
// - refused_outcome and raise_refusal need the GIL and send no statement;
//   they call back into Python (the logger's handlers, the module's `sys`).
//   refused_outcome raises RequestError or SystemExit, or returns None;
//   raise_refusal always raises _messages.Refusal (py::error_already_set).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fetch_common/fetch_module.h"
#include "glue/messages.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// Thrown and caught with the GIL held only (it holds the value given).
struct refusal : std::exception {
  refusal(std::vector<std::string> lines_, std::string argument_, bool exits_, py::object value_,
          std::vector<std::string> suggestions_ = {})
      : lines(std::move(lines_)),
        argument(std::move(argument_)),
        exits(exits_),
        value(std::move(value_)),
        suggestions(std::move(suggestions_)) {}
  const char* what() const noexcept override { return lines.empty() ? "refused" : lines.front().c_str(); }

  std::vector<std::string> lines;        // UTF-8, in the order they are printed
  std::string argument;                  // "data_type", "methodname", ...; "" for none
  bool exits;                            // the historical outcome: sys.exit(1) after the lines, else None
  py::object value;                      // the value of `argument` as given
  std::vector<std::string> suggestions;  // closest known words, best first
};

// The public outcome of a refusal: precuro.RequestError where the caller
// asked for exceptions; otherwise its lines on the `precuro` logger, then
// the module's sys.exit(1), the lines as the SystemExit's notes (a notebook
// shows them where the logger is silenced), or None.
py::object refused_outcome(const fetch_module& module, const refusal& r);

// The refusal as the package's _messages.Refusal (lines: a tuple of str;
// argument: a str or None), raised.
[[noreturn]] void raise_refusal(const fetch_module& module, const refusal& r);

}  // namespace precuro::fetch_common
