// What a network holds, without reading a day text: one row per station,
// point, item, sampling and database kind that has a data table, with the
// names the dictionaries give and the span and number of its days.
//
// Contracts
// - Needs the GIL; sends statements (the lookups, then one per table); calls
//   back into Python (the driver, pandas through the module's `pd`).
// - Raises TypeError for an unusable connection, UnknownName, and what the
//   driver and pandas raise; a refused request ends with the module's
//   outcome (refusal.h).
#pragma once

#include <pybind11/pybind11.h>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// inventory(conn, methodname, stationname, startdate, enddate) of either
// module. The methods and stations are looked up as fetching_data looks them
// up (the same refusals, hints and UnknownName); the tables are every table
// of those methods, without the development tables, that carries the code
// of a sampling and of a database kind, each listed under every sampling
// and kind whose codes it carries, as fetching_data would find it. One
// statement per table reads the keys of its day rows in the range (no day
// text); the grouping is done here. The schema: docs::kInventory.
py::object inventory(const fetch_module& module, const py::object& conn, const py::object& methodname,
                     const py::object& stationname, const py::object& startdate, const py::object& enddate);

}  // namespace precuro::fetch_common
