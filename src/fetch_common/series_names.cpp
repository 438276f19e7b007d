#include "fetch_common/series_names.h"

#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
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
  std::vector<std::int64_t> codes;
  py::list categories;
  std::unordered_map<std::string, std::int64_t> code_of;

  void add(const std::optional<std::string>& value) {
    if (!value) {
      codes.push_back(-1);
      return;
    }
    const auto [at, added] = code_of.try_emplace(*value, static_cast<std::int64_t>(categories.size()));
    if (added) categories.append(py::str(*value));
    codes.push_back(at->second);
  }
};

}  // namespace

series_points points_of_series(const fetch_module& module, const py::object& day_rows) {
  const std::vector<std::string> stations = column_text(day_rows, column_name(module, "STATIONID").c_str());
  const std::vector<std::string> points = column_text(day_rows, column_name(module, "POINTID").c_str());
  series_points out;
  for (std::size_t r = 0; r < stations.size(); ++r) out.try_emplace(stations[r] + points[r], stations[r], points[r]);
  return out;
}

std::vector<py::object> name_columns(const fetch_module& module, const py::object& conn,
                                     const std::vector<std::string>& series, const std::vector<std::string>& items,
                                     const series_points& points) {
  const catalogue_names names = read_catalogue_names(module, conn);
  std::array<coded_column, std::size(kNamedColumns)> columns;
  for (std::size_t r = 0; r < series.size(); ++r) {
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
  const py::object categorical = module.attr("pd").attr("Categorical").attr("from_codes");
  std::vector<py::object> out;
  for (coded_column& c : columns) {
    py::array_t<std::int64_t> codes(static_cast<py::ssize_t>(c.codes.size()), c.codes.data());
    out.push_back(categorical(codes, py::arg("categories") = c.categories));
  }
  return out;
}

void add_names(const fetch_module& module, const py::object& conn, const py::object& df, const series_points& points) {
  const std::vector<py::object> columns =
      name_columns(module, conn, column_text(df, column_name(module, "STATIONID").c_str()),
                   column_text(df, column_name(module, "ITEMID").c_str()), points);
  const py::object where = df.attr("columns").attr("get_loc")(column_name(module, "OBSVALUE"));
  auto at = where.cast<std::size_t>();
  for (std::size_t c = 0; c < columns.size(); ++c)
    df.attr("insert")(at++, column_name(module, kNamedColumns[c]), columns[c]);
}

}  // namespace precuro::fetch_common
