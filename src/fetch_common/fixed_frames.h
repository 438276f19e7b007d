// Frames of a fixed schema built from C++ values: the inventory and the
// availability. Every column has its dtype whatever the values, and also
// when there are none, on every pandas the package supports: text is an
// object column of str (None where nothing is known), times are
// datetime64[ns], counts int64, flags bool.
//
// Contracts
// - The column and frame functions need the GIL and send no statement. The
//   column functions make NumPy arrays; frame_of and nanoseconds_of call
//   pandas through the module's `pd`, raising what it raises
//   (py::error_already_set). day_start needs no GIL and does not throw; `day` must
//   be a day sql::is_day takes.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The values of a column, as a NumPy array of its dtype.
py::array text_column(const std::vector<std::optional<std::string>>& texts);
py::array time_column(const std::vector<std::int64_t>& nanoseconds);
py::array count_column(const std::vector<std::int64_t>& counts);
py::array flag_column(const std::vector<bool>& flags);

// pd.DataFrame of the named columns, in the order given, of equal lengths.
py::object frame_of(const fetch_module& module, const std::vector<std::pair<const char*, py::array>>& columns);

// The times of a datetime64[ns] column as nanoseconds since 1970.
std::vector<std::int64_t> nanoseconds_of(const fetch_module& module, const py::object& column);

// Nanoseconds since 1970 of the start of day "YYYYMMDD" (a day sql::is_day takes).
std::int64_t day_start(std::string_view day);
inline constexpr std::int64_t kNanosecondsPerDay = std::int64_t{86400} * 1000000000;

}  // namespace precuro::fetch_common
