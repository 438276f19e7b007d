// The lines a fetch adds after its historical ones to say what its result
// holds and why: an empty result, a method left out, items of other methods
// that came along from a table they share.
//
// Contracts
// - Needs the GIL; sends statements for an empty result only; calls back
//   into Python (the driver, pandas). What they raise passes as
//   py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "fetch_common/fetch_module.h"
#include "fetch_common/observations.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The lines for the frame `df` that plan `p` gave, in the order printed:
// - where the method name also found 417, which the module never searches:
//   that it was left out and which module reads it;
// - where a table read also holds methods not searched and no item was
//   named: that their items came with the request;
// - where `df` has no row: for each named station without a series of the
//   request (QZ_DICT_STATIONITEMS, read on this path only, with the station
//   names), what it does observe under the methods searched; or, where
//   every station has series, that they have no row in the request's days.
// Sends statements only for an empty result. Needs the GIL.
std::vector<std::string> result_hints(const fetch_module& module, const py::object& conn, const plan& p,
                                      const request_notes& notes, const py::object& df);

}  // namespace precuro::fetch_common
