// The standing loads, alike in both fetch modules: fixed requests to the
// module's own fetching_data (looked up at every call, so that a rebound one
// serves them), with the clean-up each load needs. "Today" is the module's
// dt.datetime.today(), formatted "%Y%m%d".
//
// Contracts
// - Need the GIL; send fetching_data's statements through the module's own
//   fetching_data (Python may have rebound it) and call pandas through the
//   module's `pd`. Raise what fetching_data raises; its refusals end as it
//   ends them (refusal.h).
#pragma once

#include <pybind11/pybind11.h>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The last `period` days up to today, all stations; fetching_data's result
// unchanged.
py::object load_daily(const fetch_module& module, const py::object& conn, const py::object& period,
                      const py::object& is_preprocessed, const py::object& item, const py::object& datatype,
                      const py::object& gzip_flag);

// Hourly DC geoelectric resistivity of all stations from `date_0` to today;
// the readings below 8 of items 3211 and 3212 at 370082 set to NaN in the
// frame fetching_data returned, which is returned.
py::object load_resistivity_year(const fetch_module& module, const py::object& conn, const py::object& date_0);

// Daily mean water level at 郯城 since 2009-01-01: "37005h" replaced in the
// text cells, the levels as float32, one row for every day from the first to
// the last, gaps filled backwards.
py::object load_water_year(const fetch_module& module, const py::object& conn);

}  // namespace precuro::fetch_common
