// The event logs: fetching_dialog of both modules, the records of one log
// type over a range of days. The event-log tables are Oracle's in both
// modules; the MySQL copy's module also reads the development tables
// (profile field event_log_reads_development).
#pragma once

#include <pybind11/pybind11.h>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// fetching_dialog(conn, startdate, enddate, methodname, stationname,
// itemname, log_type) of `module`: the connection checked before anything
// is sent, then the dictionary lookups of the names ("全部": every one), the
// event-log tables of the methods found, and one statement over them with
// the log type bound. Returns the frame, its names in the module's case and
// its times in nanoseconds; where no table is found, the module's outcome of
// a refused request (refusal.h). Raises TypeError for an unusable connection
// or a date given as a number, UnknownName for a station or item name that
// matches nothing, and what the driver and pandas raise. Sends statements;
// needs the GIL; calls back into Python (pandas through the module's `pd`,
// the driver).
py::object fetching_dialog(const fetch_module& module, const py::object& conn, const py::object& startdate,
                           const py::object& enddate, const py::object& methodname, const py::object& stationname,
                           const py::object& itemname, const py::object& log_type);

}  // namespace precuro::fetch_common
