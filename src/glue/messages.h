// The package's messages ("fetching data...", ...) as lines of the `precuro`
// logger, whose default handler writes them to the current sys.stdout as
// print did (precuro/_messages.py), and which a program silences or sends
// elsewhere with ordinary logging configuration.
//
// Contracts
// - Needs the GIL; sends no statement. Calls back into Python: str() of each
//   item, then precuro._messages.say and whatever handlers the logger has;
//   what any of them raises passes as py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace precuro::glue {

namespace py = pybind11;

// Logs one line at INFO on the logger `precuro` (precuro._messages.say): str()
// of every item joined by one space, the line print(*items) would write.
void say_items(const py::tuple& items);

template <typename... Items>
void say(Items&&... items) {
  say_items(py::make_tuple(std::forward<Items>(items)...));
}

}  // namespace precuro::glue
