// fetching_data: a request in the network's own words to an observation frame.
//
// The request half turns labels into codes through the dictionary tables and
// the catalogue and reads every qualifying table in one UNION ALL statement.
// The assembly half works per row (one str per decoded or expanded cell) and
// leaves the per-sample work to tsc.split_lines, which unpacks natively.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetching/fetching.h"
#include "fetching/lookups.h"
#include "glue/day_rows.h"
#include "glue/dictionary.h"
#include "glue/frames.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/request_labels.h"

namespace precuro::fetching {
namespace {

using precuro::glue::lower_columns;
using precuro::glue::module_attr;
using precuro::glue::not_text;
using precuro::glue::read_sql;
using precuro::glue::truthy;
using precuro::glue::utf8_of;

// The method codes of a discipline label or of a part of a method name,
// without "417", whose tables are never searched.
py::object method_codes(const py::object& conn, const py::object& methodname) {
  std::string label;
  utf8_of(methodname, label);
  py::object methods;
  if (const auto query = vocabulary::discipline_query(label))
    methods = glue::discipline_methods(module_name(), conn, *query, kNames);
  else
    methods = ids_by_name_part(conn, sql::dictionary::methods, methodname);
  methods = methods[glue::compare(methods, py::str("417"), Py_NE)].attr("dropna")();
  return methods["methodid"];
}

// A text names items by a part of their name, "全部" all of them; a list
// names them exactly. The caller's list is read, never changed. Any other
// type gives no filter.
std::optional<std::string> item_clause_of(const py::object& conn, const py::object& itemname) {
  if (PyUnicode_Check(itemname.ptr())) {
    if (is_all(itemname)) return std::string();
    return item_clause(conn, itemname);
  }
  if (!PyList_Check(itemname.ptr())) return std::nullopt;
  std::vector<std::string> names;
  for (py::handle name : itemname) {
    std::string text;
    if (!utf8_of(name, text)) not_text(name);
    names.push_back(sql::oracle_escape(text));
  }
  py::object items = read_sql(module_name(), py::str(sql::items_named(names)), conn);
  lower_columns(items);
  return glue::oracle_item_filter_of(items, kNames);
}

// A non-empty pointid names one point; a false one is kept as given and
// must be the empty text by the time the statement is written.
py::object point_clause_of(const py::object& pointid) {
  if (!truthy(pointid)) return pointid;
  std::string text;
  if (!utf8_of(pointid, text)) not_text(pointid);
  return py::str(sql::point_filter(sql::oracle_escape(text)));
}

std::string text_part(const py::object& clause) {
  std::string text;
  if (!utf8_of(clause, text)) not_text(clause);
  return text;
}

// Cells of gzip-compressed values: each large object read, decompressed
// through the module's `gzip` and decoded as UTF-8.
void decode_compressed(const py::object& df) {
  py::object decompress = module_attr(module_name(), "gzip").attr("decompress");
  py::list texts;
  for (py::handle lob : df["obsvalue"]) texts.append(decompress(lob.attr("read")()).attr("decode")());
  glue::set_column(df, "obsvalue", texts);
}

// The rows of the data query as the caller receives them: series by
// series in time order, station and point as one identifier, split into
// one row per sample unless the caller keeps the day texts.
py::object assemble(py::object df, const vocabulary::sampling& sampling, const py::object& gzip_flag,
                    const py::object& my_split_lines) {
  df = glue::series_rows(df, kNames);
  if (truthy(gzip_flag) && sampling.seconds <= 60) decode_compressed(df);
  glue::expand_empty_days(module_name(), df, vocabulary::empty_day(sampling));
  if (!truthy(df.attr("empty")) && truthy(my_split_lines))
    df = module_attr(module_name(), "tsc").attr("split_lines")(df, py::int_(sampling.seconds));

  glue::upper_columns(df);
  glue::upper_index_name(df);
  precuro::glue::say("data fetched...");
  return df;
}

}  // namespace

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type, py::object itemname,
                         py::object gzip_flag, py::object my_split_lines, py::object pointid) {
  const char* self = module_name();
  precuro::glue::say("fetching data...");
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  const py::object methods = method_codes(conn, methodname);
  const std::string stations = is_all(stationname) ? std::string() : station_clause(conn, stationname);
  const py::object point = point_clause_of(pointid);
  const std::optional<std::string> items = item_clause_of(conn, itemname);

  const vocabulary::sampling sampling = glue::sampling_or_exit(self, data_type);
  const std::string_view base_type_id = glue::base_type_or_exit(self, base_type);

  const glue::table_codes codes{{"base_type_id", glue::str_of(base_type_id)},
                                {"sample_rate_id", glue::str_of(sampling.rate_id)}};
  const std::vector<std::string> tables = find_tables(conn, codes, methods);
  if (tables.empty()) {
    precuro::glue::say("no table name selected!");
    return py::none();
  }

  if (!items) {
    PyErr_SetString(PyExc_UnboundLocalError, "no item filter: itemname must be a str or a list");
    throw py::error_already_set();
  }
  const std::string statement = sql::oracle_day_query(tables, date_1, date_2, stations + *items + text_part(point));
  py::object df = read_sql(self, py::str(statement), conn);
  lower_columns(df);
  return assemble(df, sampling, gzip_flag, my_split_lines);
}

}  // namespace precuro::fetching
