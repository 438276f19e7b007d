/*
 * Builds the inventory frame of a network from series keys alone, without reading any day text. It
 * resolves the requested days, methods and stations. It keeps each method table whose name carries
 * both a sampling code and a database kind code, then reads the span and day count of every series
 * in those tables with one statement. Each result row is repeated once per kind its table carries,
 * and its first and last moments are cut to the start of their day. The rows are sorted by
 * identifiers and then by vocabulary order, and the dictionaries add names and units before the
 * columns become a frame.
 */
#include "fetch_common/inventory.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetch_common/connection_check.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/fixed_frames.h"
#include "fetch_common/frames.h"
#include "fetch_common/refusal.h"
#include "fetch_common/request_labels.h"
#include "fetch_common/request_mistakes.h"
#include "fetch_common/sql_dialect.h"
#include "glue/interp.h"
#include "glue/times.h"

namespace precuro::fetch_common {
namespace {

// A sampling and a database kind a table name carries, by their first labels.
struct table_kind {
  std::size_t sampling_order;  // in the order the labels are tested
  // The sampling label that was matched, which becomes DATA_TYPE.
  std::string_view data_type;
  // The sampling period in seconds, which becomes SAMPLING_RATE.
  std::int64_t seconds;
  // The position of the base-type label among all such labels, counting labels the table lacks, so
  // every table gets the same number for the same kind.
  std::size_t base_order;
  std::string_view base_type;
};

// Every sampling and kind whose codes `table` carries, as the table search
// of fetching_data would find it for them (a LIKE '%code%' on the name).
std::vector<table_kind> table_kinds_of(std::string_view table) {
  std::vector<table_kind> out;
  std::vector<std::string_view> rates;
  // Counts distinct rates only, so the labels of one rate share one order number.
  std::size_t sampling_order = 0;
  for (std::string_view label : vocabulary::sampling_labels()) {
    const vocabulary::sampling s = *vocabulary::sampling_for(label);
    if (std::find(rates.begin(), rates.end(), s.rate_id) != rates.end()) continue;  // the second label of a rate
    rates.push_back(s.rate_id);
    ++sampling_order;
    // A rate the table lacks still used up its order number above, so the orders do not depend on
    // the table.
    if (table.find(s.rate_id) == std::string_view::npos) continue;
    std::size_t base_order = 0;
    // A table that carries several base codes matches several entries here and is listed once
    // under each.
    for (std::string_view base : vocabulary::base_type_labels()) {
      ++base_order;
      if (table.find(*vocabulary::base_type_id(base)) != std::string_view::npos)
        out.push_back({sampling_order, label, s.seconds, base_order, base});
    }
  }
  return out;
}

// The tables of the methods, each once, in the order found, without the
// development tables.
std::vector<std::string> method_tables(const fetch_module& module, sql_dialect& sql, const py::object& method_ids) {
  std::vector<std::string> tables;
  // The empty codes ask for every table of the methods; a repeated name keeps only its first
  // position.
  for (std::string& name : vocabulary::without_development_tables(sql.tables_carrying(module, {}, method_ids)))
    if (std::find(tables.begin(), tables.end(), name) == tables.end()) tables.push_back(std::move(name));
  return tables;
}

// The start of the day of `moment` (nanoseconds since 1970), also before 1970.
std::int64_t day_of(std::int64_t moment) {
  // Integer division truncates toward zero. For moment -1, day is 0 and the remainder is -1, so
  // day drops to -1 and the result is -kNanosecondsPerDay, the start of the day before the epoch.
  std::int64_t day = moment / kNanosecondsPerDay;
  if (moment % kNanosecondsPerDay < 0) --day;
  return day * kNanosecondsPerDay;
}

// One output row before names are attached; first and last already hold day starts.
struct inventory_row {
  std::string station, point, item, table;
  table_kind kind;
  std::int64_t first, last, days;
};

}  // namespace

py::object inventory(const fetch_module& module, const py::object& conn, const py::object& methodname,
                     const py::object& stationname, const py::object& startdate, const py::object& enddate) {
  const dialect written_in = module.is.observations;
  check_connection(module, conn, "inventory", written_in);
  std::optional<std::string> day_1, day_2;
  // Two bounds are checked together by request_days. A single bound is converted alone, and the
  // missing side stays empty and reaches series_days as nullopt.
  if (!startdate.is_none() && !enddate.is_none()) {
    std::tie(day_1, day_2) = request_days(module, startdate, enddate);
  } else {
    if (!startdate.is_none()) day_1 = day_text(module, startdate);
    if (!enddate.is_none()) day_2 = day_text(module, enddate);
  }

  const std::unique_ptr<sql_dialect> sql = sql_dialect_of(written_in, conn);
  const py::object method_ids = method_ids_of(module, *sql, methodname);
  std::string filters;
  // With the all-stations word, filters stays empty and no station condition is added.
  if (!is_all(stationname))
    filters = sql::station_filter(ids_named(module, *sql, sql::dictionary::stations, "stationname", stationname));
  std::vector<std::pair<std::string, std::vector<table_kind>>> tables;
  for (std::string& name : method_tables(module, *sql, method_ids)) {
    std::vector<table_kind> kinds = table_kinds_of(name);
    // Tables that carry no sampling and kind pair are dropped here and never read.
    if (!kinds.empty()) tables.emplace_back(std::move(name), std::move(kinds));
  }
  // With nothing left to read, the module's refused outcome is returned instead of a frame.
  if (tables.empty())
    return refused_outcome(module, refusal(no_table_lines(module, conn, methodname, method_ids), "methodname",
                                           module.is.no_table_exits, methodname));

  const catalogue_names dictionary = read_catalogue_names(module, conn);
  py::object methods = read_lookup(module, py::str(sql::kMethodNames), conn);
  apply_case(methods, module);
  // Method names are looked up by METHODID when the rows are filled.
  const names_by method_names(module, methods, {"METHODID"}, "METHODNAME");

  // Every table's series in one statement; PART says whose row it is.
  std::vector<std::string> names;
  // The names keep the order of tables, so the PART value of a result row is an index into tables.
  for (const auto& entry : tables) names.push_back(entry.first);
  // These views point into day_1 and day_2, which outlive the statement built from them.
  const std::optional<std::string_view> d1 = day_1 ? std::optional<std::string_view>(*day_1) : std::nullopt;
  const std::optional<std::string_view> d2 = day_2 ? std::optional<std::string_view>(*day_2) : std::nullopt;
  const std::string statement = sql->series_days(names, d1, d2, filters);
  py::object series = read_lookup(module, py::str(statement), conn);
  apply_case(series, module);
  glue::nanosecond_columns(series);
  // column_name gives each column in the module's case, matching what apply_case did to the frame.
  const std::vector<std::string> stations = column_text(series, column_name(module, "STATIONID").c_str());
  const std::vector<std::string> points = column_text(series, column_name(module, "POINTID").c_str());
  const std::vector<std::string> items = column_text(series, column_name(module, "ITEMID").c_str());
  const std::vector<std::int64_t> firsts = nanoseconds_of(module, series[column_name(module, "FIRSTDAY").c_str()]);
  const std::vector<std::int64_t> lasts = nanoseconds_of(module, series[column_name(module, "LASTDAY").c_str()]);
  const py::list parts = series[column_name(module, "PART").c_str()].attr("tolist")();
  const py::list counts = series[column_name(module, "DAYS").c_str()].attr("tolist")();
  std::vector<inventory_row> rows;
  for (std::size_t r = 0; r < stations.size(); ++r) {
    const auto part = py::int_(parts[r]).cast<std::size_t>();
    // A PART outside the named tables would index past tables, so it stops the call instead.
    if (part >= tables.size()) throw std::runtime_error("the inventory statement gave a row of no table it named");
    // One series row becomes one row per kind. A table listed under two kinds yields two rows with
    // the same span and day count.
    for (const table_kind& kind : tables[part].second)
      rows.push_back({stations[r], points[r], items[r], tables[part].first, kind, day_of(firsts[r]), day_of(lasts[r]),
                      py::int_(counts[r]).cast<std::int64_t>()});
  }
  // Identifiers compare as text, then sampling and kind follow vocabulary order, and the table
  // name breaks the remaining ties.
  std::sort(rows.begin(), rows.end(), [](const inventory_row& a, const inventory_row& b) {
    return std::tie(a.station, a.point, a.item, a.kind.sampling_order, a.kind.base_order, a.table) <
           std::tie(b.station, b.point, b.item, b.kind.sampling_order, b.kind.base_order, b.table);
  });

  std::vector<std::optional<std::string>> station, station_name, point, point_name, item, item_name, unit, method,
      method_name, data_type, base_type, table;
  std::vector<std::int64_t> seconds, first, last, days;
  for (const inventory_row& r : rows) {
    station.emplace_back(r.station);
    station_name.push_back(dictionary.stations.of({r.station}));
    point.emplace_back(r.point);
    // Points are looked up by station and point together, while items and units are looked up by
    // the item alone.
    point_name.push_back(dictionary.points.of({r.station, r.point}));
    item.emplace_back(r.item);
    item_name.push_back(dictionary.items.of({r.item}));
    unit.push_back(dictionary.units.of({r.item}));
    // The method is the first three characters of the item identifier, so item "ABC123" gives
    // method "ABC"; an item shorter than three characters is used whole.
    const std::string method_id = r.item.substr(0, 3);
    method.emplace_back(method_id);
    method_name.push_back(method_names.of({method_id}));
    data_type.emplace_back(std::string(r.kind.data_type));
    seconds.push_back(r.kind.seconds);
    base_type.emplace_back(std::string(r.kind.base_type));
    table.emplace_back(r.table);
    first.push_back(r.first);
    last.push_back(r.last);
    days.push_back(r.days);
  }
  // The columns are listed here in the order the frame gets them.
  return frame_of(module, {
                              {"STATIONID", text_column(station)},
                              {"STATIONNAME", text_column(station_name)},
                              {"POINTID", text_column(point)},
                              {"POINTNAME", text_column(point_name)},
                              {"ITEMID", text_column(item)},
                              {"ITEMNAME", text_column(item_name)},
                              {"UNIT", text_column(unit)},
                              {"METHODID", text_column(method)},
                              {"METHODNAME", text_column(method_name)},
                              {"DATA_TYPE", text_column(data_type)},
                              {"SAMPLING_RATE", count_column(seconds)},
                              {"BASE_TYPE", text_column(base_type)},
                              {"TABLE_NAME", text_column(table)},
                              {"FIRSTDAY", time_column(first)},
                              {"LASTDAY", time_column(last)},
                              {"DAYS", count_column(days)},
                          });
}

}  // namespace precuro::fetch_common
