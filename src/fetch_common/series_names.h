// The names and units of the series of a read, for fetching_data(...,
// names=True): categorical columns whose few categories come from the
// dictionaries, read once per call, so that no sample carries a string.
//
// Contracts
// - Need the GIL; call back into Python (the driver; pandas through the
//   module's `pd`). name_columns and add_names send the catalogue's
//   statements (read_catalogue_names); the others send none. What the driver
//   and pandas raise passes as py::error_already_set.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// STATIONID run together with POINTID (as fetched frames have it) -> the
// station and the point, from day rows as read, before series_rows.
using series_points = std::unordered_map<std::string, std::pair<std::string, std::string>>;
series_points points_of_series(const fetch_module& module, const py::object& day_rows);

// One column of kNamedColumns for rows: the code of each row (-1: none) and
// the categories, in the order first met.
struct named_column {
  std::vector<std::int64_t> codes;
  std::vector<std::string> categories;

  // pd.CategoricalDtype of the categories, as pd.Categorical.from_codes
  // makes it of a list of them. Calls pandas through the module's `pd`.
  py::object dtype(const fetch_module& module) const;
  // The codes in an array of the integer type pandas keeps for that many
  // categories (int8 below 127 of them, ...), which it then takes as they are.
  py::array code_array() const;
};

// The columns of kNamedColumns, for rows whose series (STATIONID with the
// point) and items are given: the same as add_names inserts. Sends the
// catalogue's statements (read_catalogue_names).
std::vector<named_column> name_columns(const fetch_module& module, const py::object& conn,
                                       const std::vector<std::string>& series, const std::vector<std::string>& items,
                                       const series_points& points);

// The columns of kNamedColumns, as pd.Categorical, inserted before OBSVALUE
// of `df`, rows as series_rows gives them (STATIONID with the point):
// STATION and POINT from `points`, the names from the dictionaries; NaN
// where a dictionary has none.
void add_names(const fetch_module& module, const py::object& conn, const py::object& df, const series_points& points);

inline constexpr const char* kNamedColumns[] = {"STATION", "POINT", "STATIONNAME", "POINTNAME", "ITEMNAME", "UNIT"};

}  // namespace precuro::fetch_common
