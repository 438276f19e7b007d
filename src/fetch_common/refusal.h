// A request the package refuses, in one form.
//
// Inside the package a refused request is a `refusal`: the lines the public
// function prints for it and the argument concerned. The public functions
// turn it into their historical outcome at their edge (historical_outcome):
// the lines on the `precuro` logger, then None or the module's sys.exit(1).
// The package's own callers (the bulk road, the command line) call the
// private entry points instead, which raise it as precuro._messages.Refusal.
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

struct refusal : std::exception {
  refusal(std::vector<std::string> lines_, std::string argument_, bool exits_)
      : lines(std::move(lines_)), argument(std::move(argument_)), exits(exits_) {}
  const char* what() const noexcept override { return lines.empty() ? "refused" : lines.front().c_str(); }

  std::vector<std::string> lines;  // UTF-8, in the order they are printed
  std::string argument;            // "data_type", "methodname", ...; "" for none
  bool exits;                      // the public outcome: sys.exit(1) after the lines, else None
};

// The public outcome of a refusal: its lines on the `precuro` logger, then
// the module's sys.exit(1), or None.
inline py::object historical_outcome(const fetch_module& module, const refusal& r) {
  for (const std::string& line : r.lines) glue::say(line);
  if (r.exits) glue::request_exit(module.name(), 1);
  return py::none();
}

// The refusal as the package's _messages.Refusal (lines: a tuple of str;
// argument: a str or None), raised.
[[noreturn]] void raise_refusal(const fetch_module& module, const refusal& r);

}  // namespace precuro::fetch_common
