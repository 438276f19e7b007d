// Frames of a fixed schema built from C++ values: the inventory and the
// availability. Every column has its dtype whatever the values, and also
// when there are none, on every pandas the package supports: text is an
// object column of str (None where nothing is known), times are
// datetime64[ns], counts int64, flags bool.
//
// Contracts
// - The column and frame functions need the GIL and call pandas through
//   the module's `pd`, raising what it raises (py::error_already_set); they
//   send no statement. day_start needs no GIL and does not throw; `day` must
//   be a day sql::is_day takes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

py::object text_column(const fetch_module& module, const std::vector<std::optional<std::string>>& texts);
py::object time_column(const fetch_module& module, const std::vector<std::int64_t>& nanoseconds);
py::object count_column(const fetch_module& module, const std::vector<std::int64_t>& counts);
py::object flag_column(const fetch_module& module, const std::vector<bool>& flags);

// pd.DataFrame of the named columns, in the order given.
py::object frame_of(const fetch_module& module, const std::vector<std::pair<const char*, py::object>>& columns);

// The times of a datetime64[ns] column as nanoseconds since 1970.
std::vector<std::int64_t> nanoseconds_of(const fetch_module& module, const py::object& column);

// Nanoseconds since 1970 of the start of day "YYYYMMDD" (a day sql::is_day takes).
std::int64_t day_start(std::string_view day);
inline constexpr std::int64_t kNanosecondsPerDay = std::int64_t{86400} * 1000000000;

}  // namespace precuro::fetch_common
