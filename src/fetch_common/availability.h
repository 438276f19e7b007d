// How complete the series of a request are, day by day, counted from the
// day texts without building the samples: for each series (STATIONID with
// the point, ITEMID) with at least one row in the range and each day of the
// range, the samples the day holds, those present and the longest run of
// missing ones. The schema: docs::kAvailability.
//
// Contracts
// - Need the GIL, which the counting of the day texts releases (checking
//   for Ctrl-C between its chunks). read_availability and
//   availability_range send one data statement; availability sends the
//   plan's lookups before it. They call back into Python (the driver,
//   pandas through the module's `pd`).
// - Raise what the driver and pandas raise; availability ends a refused
//   request with the module's outcome (refusal.h); availability_range
//   raises TypeError or ValueError for dates or a station _read refuses.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "fetch_common/fetch_module.h"
#include "fetch_common/observations.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The availability of `p` over the days `day_1` .. `day_2` ("YYYYMMDD"),
// for the plan's stations or `station` alone: one data statement, every
// table once.
py::object read_availability(const fetch_module& module, const py::object& conn, const plan& p,
                             const std::string& day_1, const std::string& day_2,
                             const std::optional<std::string>& station = std::nullopt);

// availability of either module: the plan of fetching_data's words (its
// refusals with its outcomes), read over the request's days. Prints nothing
// of its own.
py::object availability(const fetch_module& module, const py::object& conn, const py::object& startdate,
                        const py::object& enddate, const py::object& methodname, const py::object& stationname,
                        const py::object& data_type, const py::object& base_type, const py::object& itemname,
                        const py::object& gzip_flag, const py::object& pointid);

// _availability_read(conn, plan, startdate, enddate, station): the dates and
// the station checked as _read checks them.
py::object availability_range(const fetch_module& module, const py::object& conn, const plan& p,
                              const py::object& startdate, const py::object& enddate, const py::object& station);

}  // namespace precuro::fetch_common
