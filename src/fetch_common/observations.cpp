#include "fetch_common/observations.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetch_common/connection_check.h"
#include "fetch_common/day_read.h"
#include "fetch_common/day_rows.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/read_batch.h"
#include "fetch_common/refusal.h"
#include "fetch_common/request_labels.h"
#include "fetch_common/request_mistakes.h"
#include "fetch_common/result_hints.h"
#include "fetch_common/series_names.h"
#include "fetch_common/sql_dialect.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::fetch_common {
namespace {

using glue::truthy;
using glue::utf8_of;

// The item identifiers of `itemname`: those the dictionary gives for a list
// of exact names (the caller's list is read, never changed), none for
// "全部" (every item), else those of a part of a name; nothing for another
// type. A list's items go to `listed`, for the check against the methods.
std::optional<std::optional<std::vector<std::string>>> items_of_itemname(const fetch_module& module, sql_dialect& sql,
                                                                         const py::object& itemname,
                                                                         py::object& listed) {
  if (PyList_Check(itemname.ptr())) {
    std::vector<std::string> names;
    for (py::handle name : itemname) names.push_back(sql.literal_body(name));
    listed = items_listed(module, sql.conn(), itemname, names);
    return column_text(listed, column_name(module, "ITEMID").c_str());
  }
  if (!PyUnicode_Check(itemname.ptr())) return std::nullopt;
  if (is_all(itemname)) return std::optional<std::vector<std::string>>();
  return ids_named(module, sql, sql::dictionary::items, "itemname", itemname);
}

// The tables of one sampling and database kind for the methods searched,
// without the development tables.
std::vector<std::string> observation_tables(const fetch_module& module, sql_dialect& sql,
                                            const vocabulary::sampling& sampling, std::string_view base_type_id,
                                            const py::object& method_ids) {
  const table_codes codes{std::string(base_type_id), std::string(sampling.rate_id)};
  return vocabulary::without_development_tables(sql.tables_carrying(module, codes, method_ids));
}

vocabulary::sampling sampling_of(const plan& p) {
  const std::optional<vocabulary::sampling> sampling = vocabulary::sampling_for(p.data_type);
  if (!sampling) throw py::value_error("a plan of no known sampling: " + p.data_type);
  return *sampling;
}

// The pandas road from the frame of a data statement to the result: series
// by series in time order, station and point as one identifier, split into
// one row per sample unless the caller keeps the day texts.
py::object on_pandas(const fetch_module& module, const py::object& conn, py::object df, const plan& p,
                     const vocabulary::sampling& sampling, bool names) {
  apply_case(df, module);
  const series_points points = names ? points_of_series(module, df) : series_points();
  df = series_rows(module, df);
  if (names) add_names(module, conn, df, points);
  // Values as stored where the caller keeps them and asked for no decoding.
  if (p.split || p.gzip) decode_day_values(module, df);
  expand_empty_days(module, df, vocabulary::empty_day(sampling));
  if (!truthy(df.attr("empty")) && p.split) {
    lower_columns(df);
    df = module.attr("tsc").attr("split_lines")(df, py::int_(sampling.seconds));
  }
  upper_columns(df);
  upper_index_name(df);
  return df;
}

}  // namespace

bool plan::operator==(const plan& o) const {
  return written_in == o.written_in && startdate == o.startdate && enddate == o.enddate && stations == o.stations &&
         items == o.items && point == o.point && tables == o.tables && data_type == o.data_type && gzip == o.gzip &&
         split == o.split;
}

void request_words::record(py::dict& about) const {
  about["methodname"] = methodname;
  about["stationname"] = stationname;
  about["data_type"] = data_type;
  about["base_type"] = base_type;
  about["itemname"] = py::isinstance<py::list>(itemname) ? py::list(itemname) : itemname;
  about["gzip_flag"] = gzip_flag;
  about["my_split_lines"] = my_split_lines;
  about["pointid"] = pointid;
}

plan make_plan(const fetch_module& module, const py::object& conn, const request_words& words, const char* function,
               request_notes* notes) {
  const auto& [startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag, my_split_lines,
               pointid] = words;
  check_connection(module, conn, function, module.is.observations);
  plan p;
  p.written_in = module.is.observations;
  std::tie(p.startdate, p.enddate) = request_days(module, startdate, enddate);

  const std::unique_ptr<sql_dialect> sql = sql_dialect_of(p.written_in, conn);
  bool left_out_417 = false;
  const py::object method_ids = method_ids_of(module, *sql, methodname, &left_out_417);
  if (notes != nullptr) *notes = {method_ids, left_out_417};
  if (!is_all(stationname)) p.stations = ids_named(module, *sql, sql::dictionary::stations, "stationname", stationname);

  // Literals are written when the plan is read; the point is checked here,
  // and the session asked how it reads literals where the values come.
  if (truthy(pointid)) {
    static_cast<void>(sql->literal_body(pointid));
    p.point = pointid.cast<std::string>();
  }

  py::object listed_items;
  const std::optional<std::optional<std::vector<std::string>>> items =
      items_of_itemname(module, *sql, itemname, listed_items);
  if (items && *items) sql->settle();
  p.escaping = sql->escaping();
  if (!items && module.is.itemname_type_error) {
    PyErr_Format(PyExc_TypeError, "itemname must be a str or a list of str, not %.200s",
                 Py_TYPE(itemname.ptr())->tp_name);
    throw py::error_already_set();
  }

  const auto [sampling, base_type_id] = labels_or_refuse(data_type, base_type);
  p.data_type = data_type.cast<std::string>();

  p.tables = observation_tables(module, *sql, sampling, base_type_id, method_ids);
  // A method name that matches no method lands here as well: either way the
  // request names nothing to read.
  if (p.tables.empty())
    throw refusal(no_table_lines(module, conn, methodname, method_ids), "methodname", module.is.no_table_exits,
                  methodname);

  if (!items) {
    PyErr_SetString(PyExc_UnboundLocalError, "no item filter: itemname must be a str or a list");
    throw py::error_already_set();
  }
  p.items = *items;
  if (listed_items) warn_items_outside_method(module, conn, listed_items, method_ids, methodname, "itemname");
  // Where only "" means every point, another false pointid is the error of
  // writing it into the statement.
  if (!truthy(pointid) && !module.is.any_false_pointid && !PyUnicode_Check(pointid.ptr())) glue::not_text(pointid);

  p.gzip = module.is.reads_gzip && truthy(gzip_flag) && sampling.seconds <= 60;
  p.split = truthy(my_split_lines);
  return p;
}

std::string day_statement(const fetch_module& module, const py::object& conn, const plan& p,
                          const std::vector<std::string>& tables, const std::string& day_1, const std::string& day_2,
                          const std::optional<std::string>& station) {
  if (p.written_in != module.is.observations) throw py::type_error("a plan of the other fetch module");
  std::string where;
  if (station)
    where = sql::station_filter({*station});
  else if (p.stations)
    where = sql::station_filter(*p.stations);
  const std::unique_ptr<sql_dialect> sql = sql_dialect_of(p.written_in, conn, p.escaping);
  if (p.items) where += sql->item_filter(*p.items);
  if (p.point) where += sql->point_filter(*p.point);
  return sql->day_query(tables, day_1, day_2, where);
}

py::object read_plan(const fetch_module& module, const py::object& conn, const plan& p, const std::string& day_1,
                     const std::string& day_2, const std::optional<std::string>& station, bool names, bool arrow) {
  const vocabulary::sampling sampling = sampling_of(p);
  const py::str statement(day_statement(module, conn, p, p.tables, day_1, day_2, station));
  // Day texts that are split are only read on by the package: they stay as
  // the driver made them. Kept texts, and compressed ones, are pandas' own.
  const char* held = p.split && !p.gzip ? "OBSVALUE" : nullptr;
  py::object df;
  if (p.split && reads_natively(module, conn)) {
    // Rows from the cursor into the frame, once. Rows the native road does
    // not read exactly as pandas reads them go the pandas road, as fetched.
    const fetched_rows fetched = fetch_rows(statement, conn);
    std::optional<driver_day_rows> rows;
    if (!fetched.failure) rows = day_rows_of(module, fetched, false);
    if (rows && arrow) return split_day_rows(module, conn, *rows, sampling, names, true);
    df = rows ? split_day_rows(module, conn, *rows, sampling, names)
              : on_pandas(module, conn, frame_of_rows(module, statement, conn, fetched, held), p, sampling, names);
  } else {
    df =
        on_pandas(module, conn,
                  held != nullptr ? read_sql_holding(module, statement, conn, held) : read_sql(module, statement, conn),
                  p, sampling, names);
  }
  if (arrow) return batch_of_frame(df, names);
  py::dict about;
  about["module"] = module.attr("__name__");
  const py::handle kind = reinterpret_cast<PyObject*>(Py_TYPE(conn.ptr()));
  about["connection"] = py::str(kind.attr("__module__")) + py::str(".") + py::str(kind.attr("__qualname__"));
  about["data_type"] = glue::str_of(p.data_type);
  about["startdate"] = glue::str_of(day_1);
  about["enddate"] = glue::str_of(day_2);
  about["names"] = py::bool_(names);
  df.attr("attrs")["precuro"] = about;
  return df;
}

py::object fetching_data(const fetch_module& module, const py::object& conn, const py::object& startdate,
                         const py::object& enddate, const py::object& methodname, const py::object& stationname,
                         const py::object& data_type, const py::object& base_type, const py::object& itemname,
                         const py::object& gzip_flag, const py::object& my_split_lines, const py::object& pointid,
                         const py::object& names) {
  glue::say("fetching data...");
  const request_words words{startdate, enddate,  methodname, stationname,    data_type,
                            base_type, itemname, gzip_flag,  my_split_lines, pointid};
  plan p;
  request_notes notes;
  try {
    p = make_plan(module, conn, words, "fetching_data", &notes);
  } catch (const refusal& r) {
    return refused_outcome(module, r);
  }
  py::object df = read_plan(module, conn, p, p.startdate, p.enddate, std::nullopt, truthy(names));
  // The request as the caller wrote it, beside what read_plan records.
  py::dict about = df.attr("attrs")["precuro"];
  words.record(about);
  glue::say("data fetched...");
  for (const std::string& line : result_hints(module, conn, p, notes, df)) glue::say(line);
  return df;
}

py::object read_range(const fetch_module& module, const py::object& conn, const plan& p, const py::object& startdate,
                      const py::object& enddate, const py::object& station, const py::object& names,
                      const py::object& arrow) {
  check_connection(module, conn, "_read", p.written_in);
  const auto [day_1, day_2] = request_days(module, startdate, enddate);
  return read_plan(module, conn, p, day_1, day_2, station_of_plan(p, station), truthy(names), truthy(arrow));
}

std::optional<std::string> station_of_plan(const plan& p, const py::object& station) {
  if (station.is_none()) return std::nullopt;
  std::string id;
  if (!utf8_of(station, id)) glue::not_text(station);
  // The identifier is written into the statement as a number is.
  if (!sql::is_plain_identifier(id) ||
      (p.stations && std::find(p.stations->begin(), p.stations->end(), id) == p.stations->end()))
    throw py::value_error("station " + glue::shown(station) + " is none of the plan's stations");
  return id;
}

}  // namespace precuro::fetch_common
