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
#include "fetch_common/day_rows.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/request_hints.h"
#include "fetch_common/request_labels.h"
#include "fetching/fetching.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::fetching {
namespace {

using precuro::fetch_common::is_all;
using precuro::fetch_common::apply_case;
using precuro::fetch_common::column_name;
using precuro::fetch_common::read_sql;
using precuro::glue::not_text;
using precuro::glue::truthy;
using precuro::glue::utf8_of;

// The method codes of a discipline label or of a part of a method name,
// without "417", whose tables are never searched.
py::object method_codes(const py::object& conn, const py::object& methodname) {
  std::string label;
  utf8_of(methodname, label);
  py::object methods;
  if (const auto query = sql::discipline_query(label))
    methods = fetch_common::discipline_methods(fetching_module, conn, *query);
  else
    methods = fetch_common::ids_by_name_part(fetching_module, conn, sql::dictionary::methods, methodname);
  methods = methods[glue::compare(methods, py::str("417"), Py_NE)].attr("dropna")();
  return methods[column_name(fetching_module, "METHODID").c_str()];
}

// The item filter of the `itemname` argument. A text names items by a part
// of their name, "全部" all of them; a list names them exactly. The caller's
// list is read, never changed. Any other type gives no filter.
// A list's identifiers go to `listed`, for the check against the methods.
std::optional<std::string> item_filter_of_itemname(const py::object& conn, const py::object& itemname,
                                                   py::object& listed) {
  if (PyUnicode_Check(itemname.ptr())) {
    if (is_all(itemname)) return std::string();
    return fetch_common::item_filter_by_name(fetching_module, conn, itemname);
  }
  if (!PyList_Check(itemname.ptr())) return std::nullopt;
  std::vector<std::string> names;
  for (py::handle name : itemname) {
    std::string text;
    if (!utf8_of(name, text)) not_text(name);
    names.push_back(sql::oracle_escape(text));
  }
  fetch_common::refuse_empty_list(fetching_module, "itemname", itemname);
  py::object items = read_sql(fetching_module, py::str(sql::items_named(names)), conn);
  fetch_common::check_names_found(fetching_module, conn, itemname, items, sql::dictionary::items, "itemname");
  apply_case(items, fetching_module);
  listed = items;
  return fetch_common::oracle_item_filter_of(fetching_module, items);
}

// The point filter of the `pointid` argument. A non-empty pointid names one
// point; a false one is kept as given and must be the empty text by the time
// the statement is written.
py::object point_filter_of_pointid(const py::object& pointid) {
  if (!truthy(pointid)) return pointid;
  std::string text;
  if (!utf8_of(pointid, text)) not_text(pointid);
  return py::str(sql::point_filter(sql::oracle_escape(text)));
}

std::string text_part(const py::object& filter) {
  std::string text;
  if (!utf8_of(filter, text)) not_text(filter);
  return text;
}

// Cells of gzip-compressed values: each large object read, decompressed
// through the module's `gzip` and decoded as UTF-8.
void decode_compressed(const py::object& df) {
  py::object decompress = fetching_module.attr("gzip").attr("decompress");
  const std::string obsvalue = column_name(fetching_module, "OBSVALUE");
  py::list texts;
  for (py::handle lob : df[obsvalue.c_str()]) texts.append(decompress(lob.attr("read")()).attr("decode")());
  fetch_common::set_column(df, obsvalue.c_str(), texts);
}

// The rows of the data query as the caller receives them: series by
// series in time order, station and point as one identifier, split into
// one row per sample unless the caller keeps the day texts.
py::object assemble(py::object df, const vocabulary::sampling& sampling, const py::object& gzip_flag,
                    const py::object& my_split_lines) {
  df = fetch_common::series_rows(fetching_module, df);
  if (truthy(gzip_flag) && sampling.seconds <= 60) decode_compressed(df);
  fetch_common::expand_empty_days(fetching_module, df, vocabulary::empty_day(sampling));
  if (!truthy(df.attr("empty")) && truthy(my_split_lines))
    df = fetching_module.attr("tsc").attr("split_lines")(df, py::int_(sampling.seconds));

  fetch_common::upper_columns(df);
  fetch_common::upper_index_name(df);
  glue::say("data fetched...");
  return df;
}

}  // namespace

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type, py::object itemname,
                         py::object gzip_flag, py::object my_split_lines, py::object pointid) {
  glue::say("fetching data...");
  const auto [date_1, date_2] = fetch_common::request_days(fetching_module, startdate, enddate);

  const py::object methods = method_codes(conn, methodname);
  const std::string stations =
      is_all(stationname) ? std::string() : fetch_common::station_filter_by_name(fetching_module, conn, stationname);
  const py::object point = point_filter_of_pointid(pointid);
  py::object listed_items;
  const std::optional<std::string> items = item_filter_of_itemname(conn, itemname, listed_items);

  const vocabulary::sampling sampling = fetch_common::sampling_or_exit(fetching_module, data_type, base_type);
  const std::string_view base_type_id = fetch_common::base_type_or_exit(fetching_module, base_type, data_type);

  const fetch_common::table_codes codes{{sql::kBaseTypeBind, glue::str_of(base_type_id)},
                                        {sql::kSampleRateBind, glue::str_of(sampling.rate_id)}};
  const std::vector<std::string> tables = vocabulary::without_development_tables(
      fetch_common::oracle_table_names(fetching_module, conn, codes, methods));
  if (tables.empty()) {
    glue::say("no table name selected!");
    fetch_common::hint_unknown_method(fetching_module, conn, methodname, methods);
    return py::none();
  }

  if (!items) {
    PyErr_SetString(PyExc_UnboundLocalError, "no item filter: itemname must be a str or a list");
    throw py::error_already_set();
  }
  if (listed_items)
    fetch_common::warn_items_outside_method(fetching_module, conn, listed_items, methods, methodname, "itemname");
  const std::string statement = sql::oracle_day_query(tables, date_1, date_2, stations + *items + text_part(point));
  py::object df = read_sql(fetching_module, py::str(statement), conn);
  apply_case(df, fetching_module);
  return assemble(df, sampling, gzip_flag, my_split_lines);
}

}  // namespace precuro::fetching
