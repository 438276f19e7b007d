/*
 * Builds categorical name columns for an observation frame and inserts them just before OBSVALUE.
 * points_of_series maps each station-plus-point key to its station and point. name_columns
 * resolves every row against that map and the catalogue names, feeding one coded_column per
 * kNamedColumns entry. add_names then turns each result into a pandas Categorical through
 * from_codes, using the code width and dtype that named_column supplies.
 */
#include "fetch_common/series_names.h"

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"

namespace precuro::fetch_common {
namespace {

// One categorical column being built: the code of each row, the categories
// in the order first met.
struct coded_column {
  named_column column;
  std::unordered_map<std::string, std::int64_t> code_of;

  // A missing value gets code -1, the code from_codes reads as missing. Adding "A", "B", "A" and
  // then nothing gives codes 0, 1, 0, -1 and categories ["A", "B"].
  void add(const std::optional<std::string>& value) {
    if (!value) {
      column.codes.push_back(-1);
      return;
    }
    const auto [at, added] = code_of.try_emplace(*value, static_cast<std::int64_t>(column.categories.size()));
    if (added) column.categories.push_back(*value);
    column.codes.push_back(at->second);
  }
};

template <typename Code>
py::array codes_as(const std::vector<std::int64_t>& codes) {
  // Each code is narrowed to Code; code_array picks a Code wide enough for every value.
  py::array_t<Code> out(static_cast<py::ssize_t>(codes.size()));
  Code* into = out.mutable_data();
  for (std::size_t r = 0; r < codes.size(); ++r) into[r] = static_cast<Code>(codes[r]);
  return out;
}

}  // namespace

series_points points_of_series(const fetch_module& module, const py::object& day_rows) {
  const std::vector<std::string> stations = column_text(day_rows, column_name(module, "STATIONID").c_str());
  const std::vector<std::string> points = column_text(day_rows, column_name(module, "POINTID").c_str());
  series_points out;
  // try_emplace keeps the first row seen for a key, so repeated rows of one series add nothing.
  for (std::size_t r = 0; r < stations.size(); ++r) out.try_emplace(stations[r] + points[r], stations[r], points[r]);
  return out;
}

py::object named_column::dtype(const fetch_module& module) const {
  py::list texts;
  for (const std::string& c : categories) texts.append(py::str(c));
  // As from_codes(codes, categories=texts) builds its dtype: no order given.
  return module.attr("pd").attr("CategoricalDtype")(texts, py::none());
}

py::array named_column::code_array() const {
  // pandas' own rule (coerce_indexer_dtype), so that it need not copy them.
  const std::size_t n = categories.size();
  // The narrowest signed type whose maximum exceeds the category count is chosen. For example, 200
  // categories exceed 127 and get int16, and -1 fits every choice.
  if (n < static_cast<std::size_t>(std::numeric_limits<std::int8_t>::max())) return codes_as<std::int8_t>(codes);
  if (n < static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) return codes_as<std::int16_t>(codes);
  if (n < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return codes_as<std::int32_t>(codes);
  return codes_as<std::int64_t>(codes);
}

std::vector<named_column> name_columns(const fetch_module& module, const py::object& conn,
                                       const std::vector<std::string>& series, const std::vector<std::string>& items,
                                       const series_points& points) {
  // The catalogue is read once per call and shared by every row.
  const catalogue_names names = read_catalogue_names(module, conn);
  std::array<coded_column, std::size(kNamedColumns)> columns;
  for (std::size_t r = 0; r < series.size(); ++r) {
    // A series missing from points leaves station and point unset, so the first four columns get
    // -1 for that row. Item and unit names come from items[r], which must have a row for each
    // series.
    const auto found = points.find(series[r]);
    std::optional<std::string> station, point;
    if (found != points.end()) std::tie(station, point) = found->second;
    columns[0].add(station);
    columns[1].add(point);
    columns[2].add(station ? names.stations.of({*station}) : std::nullopt);
    columns[3].add(station ? names.points.of({*station, *point}) : std::nullopt);
    columns[4].add(names.items.of({items[r]}));
    columns[5].add(names.units.of({items[r]}));
  }
  std::vector<named_column> out;
  for (coded_column& c : columns) out.push_back(std::move(c.column));
  return out;
}

void add_names(const fetch_module& module, const py::object& conn, const py::object& df, const series_points& points) {
  const std::vector<named_column> columns =
      name_columns(module, conn, column_text(df, column_name(module, "STATIONID").c_str()),
                   column_text(df, column_name(module, "ITEMID").c_str()), points);
  // The new columns go in at OBSVALUE's position, and `at` advances after each one, so they appear
  // in kNamedColumns order directly before OBSVALUE.
  const py::object where = df.attr("columns").attr("get_loc")(column_name(module, "OBSVALUE"));
  const py::object from_codes = module.attr("pd").attr("Categorical").attr("from_codes");
  auto at = where.cast<std::size_t>();
  for (std::size_t c = 0; c < columns.size(); ++c)
    df.attr("insert")(at++, column_name(module, kNamedColumns[c]),
                      from_codes(columns[c].code_array(), py::arg("dtype") = columns[c].dtype(module)));
}

}  // namespace precuro::fetch_common
