// fetching_data: observations from the MySQL copy, asked in the network's
// own words, as one frame.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "dualsource/dualsource.h"
#include "dualsource/sql_values.h"
#include "fetch_common/day_rows.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/request_hints.h"
#include "fetch_common/request_labels.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::dualsource {

namespace vocab = precuro::vocabulary;
using fetch_common::read_sql;
using glue::truthy;

namespace {

// A name query: its one "%s" gets a one-element list holding the pattern,
// which the driver renders as the quoted pattern. A sequence, as DB-API
// parameters are: PyMySQL deprecates a single parameter of any other kind,
// a set included.
py::object read_by_name(sql::dictionary d, const py::object& conn, const py::object& name) {
  py::list one;
  one.append(like_pattern(name));
  return read_sql(dualsource_module, py::str(sql::mysql_name_search(d)), conn, one);
}

// The item filter of the identifiers read from the dictionary, escaped for
// the quotes of the filter.
std::string mysql_item_filter_of(mysql_literals& literals, const py::object& found) {
  std::vector<std::string> ids =
      fetch_common::column_text(found, fetch_common::column_name(dualsource_module, "ITEMID").c_str());
  for (std::string& id : ids) id = literals.body(py::str(id));
  return sql::item_filter(ids);
}

// The item filter of the `itemname` argument: empty for "全部", else built
// from the identifiers the dictionary gives for a part of a name or for a
// list of exact names; nothing for an `itemname` of another type.
// A list's identifiers go to `listed`, for the check against the methods.
std::optional<std::string> item_filter_of_itemname(const py::object& conn, mysql_literals& literals,
                                                   const py::object& itemname, py::object& listed) {
  if (PyUnicode_Check(itemname.ptr())) {
    if (fetch_common::is_all(itemname)) return std::string();
    const py::object found = read_by_name(sql::dictionary::items, conn, itemname);
    return mysql_item_filter_of(literals, fetch_common::found_or_raise(dualsource_module, conn, found,
                                                                       sql::dictionary::items, "itemname", itemname));
  }
  if (PyList_Check(itemname.ptr())) {
    // Quoted names go to a list of their own: the caller's list is theirs.
    std::vector<std::string> names;
    for (py::handle name : itemname) names.push_back(literals.body(name));
    fetch_common::refuse_empty_list(dualsource_module, "itemname", itemname);
    const py::object found = read_sql(dualsource_module, py::str(sql::items_named(names)), conn);
    fetch_common::check_names_found(dualsource_module, conn, itemname, found, sql::dictionary::items, "itemname");
    listed = found;
    return mysql_item_filter_of(literals, found);
  }
  return std::nullopt;
}

}  // namespace

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type,
                         py::object itemname, py::object /*gzip_flag: values of the copy are plain text*/,
                         py::object my_split_lines, py::object pointid) {
  glue::say("fetching data...");
  const auto [date_1, date_2] = fetch_common::request_days(dualsource_module, startdate, enddate);

  // Method codes. "417" is searched like any other code here.
  std::string label;
  std::optional<std::string_view> discipline;
  if (glue::utf8_of(methodname, label)) discipline = sql::discipline_query(label);
  const py::object methods = discipline ? fetch_common::discipline_methods(dualsource_module, conn, *discipline)
                                        : read_by_name(sql::dictionary::methods, conn, methodname);

  std::string stations;
  if (!fetch_common::is_all(stationname))
    stations = fetch_common::station_filter_of(
        dualsource_module, fetch_common::found_or_raise(dualsource_module, conn,
                                                        read_by_name(sql::dictionary::stations, conn, stationname),
                                                        sql::dictionary::stations, "stationname", stationname));

  // Any false pointid means every point, None as well as the empty text.
  std::string point;
  mysql_literals literals(conn);
  if (truthy(pointid)) point = sql::point_filter(literals.body(pointid));

  py::object listed_items;
  const std::optional<std::string> items = item_filter_of_itemname(conn, literals, itemname, listed_items);
  if (!items) {
    PyErr_Format(PyExc_TypeError, "itemname must be a str or a list of str, not %.200s",
                 Py_TYPE(itemname.ptr())->tp_name);
    throw py::error_already_set();
  }

  const vocab::sampling sampling = fetch_common::sampling_or_exit(dualsource_module, data_type, base_type);
  const std::string_view base_type_id = fetch_common::base_type_or_exit(dualsource_module, base_type, data_type);

  const py::object base_pattern = like_pattern(glue::str_of(base_type_id));
  const py::object rate_pattern = like_pattern(glue::str_of(sampling.rate_id));
  std::vector<std::string> tables;
  py::object method_ids = methods[fetch_common::column_name(dualsource_module, "METHODID").c_str()];
  for (py::handle methodid : method_ids) {
    py::list params;
    params.append(base_pattern);
    params.append(rate_pattern);
    params.append(like_pattern(py::reinterpret_borrow<py::object>(methodid)));
    py::object found = read_sql(dualsource_module, py::str(sql::kMysqlTableSearch), conn, params);
    for (std::string& name : fetch_common::column_text(found, "TABLE_NAME"))
      if (!vocab::is_development_table(name)) tables.push_back(std::move(name));
  }
  // A method name that matches no method lands here as well: either way the
  // request names nothing to read.
  if (tables.empty()) {
    glue::say("no table name selected!");
    fetch_common::hint_unknown_method(dualsource_module, conn, methodname, method_ids);
    glue::request_exit(dualsource_module.name(), 1);
  }
  if (listed_items)
    fetch_common::warn_items_outside_method(dualsource_module, conn, listed_items, method_ids, methodname,
                                            "itemname");

  const std::string statement = sql::mysql_day_query(tables, date_1, date_2, stations + *items + point);
  py::object df = fetch_common::series_rows(dualsource_module, read_sql(dualsource_module, py::str(statement), conn));
  fetch_common::expand_empty_days(dualsource_module, df, vocab::empty_day(sampling));

  if (!truthy(df.attr("empty")) && truthy(my_split_lines)) {
    fetch_common::lower_columns(df);
    df = dualsource_module.attr("tsc").attr("split_lines")(df, py::int_(sampling.seconds));
    fetch_common::upper_columns(df);
    fetch_common::upper_index_name(df);
  }
  glue::say("data fetched...");
  return df;
}

}  // namespace precuro::dualsource
