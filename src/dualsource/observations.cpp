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
#include "glue/day_rows.h"
#include "glue/dictionary.h"
#include "glue/frames.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/request_labels.h"

namespace precuro::dualsource {

namespace vocab = precuro::vocabulary;
using glue::module_attr;
using glue::read_sql;
using glue::truthy;

namespace {

// Column names stay as the database reports them, upper case.
constexpr glue::name_case kNames = glue::name_case::as_reported;

const char* const kTableSearch =
    "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s AND "
    "TABLE_NAME LIKE %s ";

// A name query: its one "%s" gets a one-element list holding the pattern,
// which the driver renders as the quoted pattern. A sequence, as DB-API
// parameters are: PyMySQL deprecates a single parameter of any other kind,
// a set included.
py::object read_by_name(const char* self, sql::dictionary d, const py::object& conn, const py::object& name) {
  py::list one;
  one.append(like_pattern(name));
  return read_sql(self, py::str(sql::mysql_name_search(d)), conn, one);
}

// The item filter of the identifiers read from the dictionary, escaped for
// the quotes of the filter.
std::string item_filter_of(const py::object& conn, const py::object& found) {
  std::vector<std::string> ids = glue::column_text(found, "ITEMID");
  for (std::string& id : ids) id = mysql_escape(conn, py::str(id));
  return sql::item_filter(ids);
}

// The item filter: empty for "全部", else built from the identifiers the
// dictionary gives for a part of a name or for a list of exact names; nothing
// for an `itemname` of another type.
std::optional<std::string> item_condition(const char* self, const py::object& conn, const py::object& itemname) {
  if (PyUnicode_Check(itemname.ptr())) {
    if (itemname.equal(glue::str_of(vocab::kAll))) return std::string();
    return item_filter_of(conn, read_by_name(self, sql::dictionary::items, conn, itemname));
  }
  if (PyList_Check(itemname.ptr())) {
    // Quoted names go to a list of their own: the caller's list is theirs.
    std::vector<std::string> names;
    for (py::handle name : itemname) names.push_back(mysql_escape(conn, name));
    return item_filter_of(conn, read_sql(self, py::str(sql::items_named(names)), conn));
  }
  return std::nullopt;
}

}  // namespace

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type,
                         py::object itemname, py::object /*gzip_flag: values of the copy are plain text*/,
                         py::object my_split_lines, py::object pointid) {
  const char* self = module_name();
  precuro::glue::say("fetching data...");
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  // Method codes. "417" is searched like any other code here.
  std::string label;
  std::optional<std::string_view> discipline;
  if (glue::utf8_of(methodname, label)) discipline = vocab::discipline_query(label);
  const py::object methods = discipline ? glue::discipline_methods(self, conn, *discipline, kNames)
                                        : read_by_name(self, sql::dictionary::methods, conn, methodname);

  std::string stations;
  if (stationname.not_equal(glue::str_of(vocab::kAll)))
    stations = glue::station_filter_of(read_by_name(self, sql::dictionary::stations, conn, stationname), kNames);

  // Any false pointid means every point, None as well as the empty text.
  std::string point;
  if (truthy(pointid)) point = sql::point_filter(mysql_escape(conn, pointid));

  const std::optional<std::string> items = item_condition(self, conn, itemname);
  if (!items) {
    PyErr_Format(PyExc_TypeError, "itemname must be a str or a list of str, not %.200s",
                 Py_TYPE(itemname.ptr())->tp_name);
    throw py::error_already_set();
  }

  const vocab::sampling sampling = glue::sampling_or_exit(self, data_type);
  const std::string_view base_type_id = glue::base_type_or_exit(self, base_type);

  const py::object base_pattern = like_pattern(glue::str_of(base_type_id));
  const py::object rate_pattern = like_pattern(glue::str_of(sampling.rate_id));
  std::vector<std::string> tables;
  py::object method_ids = methods["METHODID"];
  for (py::handle methodid : method_ids) {
    py::list params;
    params.append(base_pattern);
    params.append(rate_pattern);
    params.append(like_pattern(py::reinterpret_borrow<py::object>(methodid)));
    py::object found = read_sql(self, py::str(kTableSearch), conn, params);
    for (std::string& name : glue::column_text(found, "TABLE_NAME"))
      if (!vocab::is_development_table(name)) tables.push_back(std::move(name));
  }
  // A method name that matches no method lands here as well: either way the
  // request names nothing to read.
  if (tables.empty()) {
    precuro::glue::say("no table name selected!");
    glue::request_exit(self, 1);
  }

  const std::string statement = sql::mysql_day_query(tables, date_1, date_2, stations + *items + point);
  py::object df = glue::series_rows(read_sql(self, py::str(statement), conn), kNames);
  glue::expand_empty_days(self, df, vocab::empty_day(sampling));

  if (!truthy(df.attr("empty")) && truthy(my_split_lines)) {
    glue::lower_columns(df);
    df = module_attr(self, "tsc").attr("split_lines")(df, py::int_(sampling.seconds));
    glue::upper_columns(df);
    glue::upper_index_name(df);
  }
  precuro::glue::say("data fetched...");
  return df;
}

}  // namespace precuro::dualsource
