// fetching_data: observations from the MySQL copy, asked in the network's
// own words, as one frame.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/replace_text.h"
#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "dualsource/dualsource.h"
#include "dualsource/frame_edit.h"
#include "dualsource/sql_values.h"
#include "glue/frames.h"
#include "glue/interp.h"

namespace precuro::dualsource {

namespace vocab = precuro::vocabulary;
using glue::module_attr;
using glue::read_sql;

namespace {

const char* const kMethodsByName = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE %s ";
const char* const kStationsByName = "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE %s ";
const char* const kItemsByName = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE %s ";
const char* const kItemsInList = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN (";
const char* const kTableSearch =
    "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s AND "
    "TABLE_NAME LIKE %s ";

// A name query: its one "%s" gets a one-element set holding the pattern,
// which the driver renders as the quoted pattern in parentheses.
py::object read_by_name(const char* self, const char* statement, const py::object& conn, const py::object& name) {
  py::set one;
  one.add(like_pattern(name));
  return read_sql(self, py::str(statement), conn, one);
}

// Item identifiers read from the dictionary, escaped for the quotes of the
// item filter.
std::vector<std::string> escaped_item_ids(const py::object& found) {
  std::vector<std::string> ids = glue::column_text(found, "ITEMID");
  for (std::string& id : ids) id = mysql_escape(py::str(id));
  return ids;
}

// The item filter: empty for "全部", else built from the identifiers the
// dictionary gives for a part of a name or for a list of exact names; nothing
// for an `itemname` of another type.
std::optional<std::string> item_condition(const char* self, const py::object& conn, const py::object& itemname) {
  if (PyUnicode_Check(itemname.ptr())) {
    if (itemname.equal(text(vocab::kAll))) return std::string();
    py::object found = read_by_name(self, kItemsByName, conn, itemname);
    return sql::item_filter(escaped_item_ids(found));
  }
  if (PyList_Check(itemname.ptr())) {
    // Quoted names go to a list of their own: the caller's list is theirs.
    std::vector<std::string> names;
    for (py::handle name : itemname) names.push_back(mysql_escape(name));
    std::string statement = kItemsInList + sql::quoted_list(names) + ")";
    py::object found = read_sql(self, py::str(statement), conn);
    return sql::item_filter(escaped_item_ids(found));
  }
  return std::nullopt;
}

// Days stored as the one word "NULLALL" become one "NULL" per sample,
// wherever the word stands in a text cell of the frame. Only object columns
// can hold text; other cells are left alone. The scan runs without the GIL
// over the texts the frame already holds, and only cells that change are
// rebuilt.
void expand_empty_days(const char* self, const py::object& df, const std::string& empty_day) {
  const std::size_t ncolumns = py::len(df.attr("columns"));
  for (std::size_t c = 0; c < ncolumns; ++c) {
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(), c)];
    if (column.attr("dtype").attr("kind").cast<std::string>() != "O") continue;
    py::list cells = column.attr("tolist")();

    struct text_cell {
      std::size_t row;
      std::string_view text;
    };
    std::vector<text_cell> texts;
    for (std::size_t r = 0; r < cells.size(); ++r) {
      PyObject* cell = PyList_GET_ITEM(cells.ptr(), static_cast<Py_ssize_t>(r));
      if (!PyUnicode_Check(cell)) continue;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(cell, &size);
      if (data == nullptr) throw py::error_already_set();
      texts.push_back({r, std::string_view(data, static_cast<std::size_t>(size))});
    }

    std::vector<std::optional<std::string>> expanded(texts.size());
    {
      py::gil_scoped_release nogil;
      for (std::size_t i = 0; i < texts.size(); ++i)
        expanded[i] = text::replace_all(texts[i].text, vocab::kEmptyDayWord, empty_day);
    }

    bool changed = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!expanded[i]) continue;
      cells[texts[i].row] = py::str(*expanded[i]);
      changed = true;
    }
    if (!changed) continue;
    // An object Series keeps the column's type: a plain list would let pandas
    // infer one from the values.
    py::object replaced = module_attr(self, "pd").attr("Series")(cells, py::arg("index") = df.attr("index"),
                                                                 py::arg("dtype") = "object");
    df.attr("isetitem")(c, replaced);
  }
}

}  // namespace

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type,
                         py::object itemname, py::object /*gzip_flag: values of the copy are plain text*/,
                         py::object my_split_lines, py::object pointid) {
  const char* self = module_name();
  py::print("fetching data...");
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  // Method codes. "417" is searched like any other code here.
  std::string label;
  std::optional<std::string_view> discipline;
  if (glue::utf8_of(methodname, label)) discipline = vocab::discipline_query(label);
  py::object methods;
  if (discipline) {
    methods = read_sql(self, text(*discipline), conn);
    py::dict rename;
    rename["SUBSTR(ITEMID,1,3)"] = "METHODID";
    methods.attr("rename")(py::arg("columns") = rename, py::arg("inplace") = true);
    methods.attr("drop_duplicates")(py::arg("subset") = "METHODID", py::arg("keep") = "first",
                                    py::arg("inplace") = true);
  } else {
    methods = read_by_name(self, kMethodsByName, conn, methodname);
  }

  std::string stations;
  if (stationname.not_equal(text(vocab::kAll))) {
    py::object found = read_by_name(self, kStationsByName, conn, stationname);
    stations = sql::station_filter(glue::column_text(found, "STATIONID"));
  }

  // Any false pointid means every point, None as well as the empty text.
  std::string point;
  if (truthy(pointid)) point = sql::point_filter(mysql_escape(pointid));

  const std::optional<std::string> items = item_condition(self, conn, itemname);
  if (!items) {
    PyErr_Format(PyExc_TypeError, "itemname must be a str or a list of str, not %.200s",
                 Py_TYPE(itemname.ptr())->tp_name);
    throw py::error_already_set();
  }

  std::optional<vocab::sampling> sampling;
  if (glue::utf8_of(data_type, label)) sampling = vocab::sampling_for(label);
  if (!sampling) {
    py::print("no database type selected!");
    glue::request_exit(self, 1);
  }
  std::optional<std::string_view> base_type_id;
  if (glue::utf8_of(base_type, label)) base_type_id = vocab::base_type_id(label);
  if (!base_type_id) {
    py::print("no database type selected!");
    glue::request_exit(self, 1);
  }

  const py::object base_pattern = like_pattern(text(*base_type_id));
  const py::object rate_pattern = like_pattern(text(sampling->rate_id));
  std::vector<std::string> tables;
  py::object method_ids = methods["METHODID"];
  for (py::handle methodid : method_ids) {
    py::list params;
    params.append(base_pattern);
    params.append(rate_pattern);
    params.append(like_pattern(py::reinterpret_borrow<py::object>(methodid)));
    py::object found = read_sql(self, py::str(kTableSearch), conn, params);
    for (std::string& name : glue::column_text(found, "TABLE_NAME"))
      if (name.find("_DEV_") == std::string::npos) tables.push_back(std::move(name));
  }
  // A method name that matches no method lands here as well: either way the
  // request names nothing to read.
  if (tables.empty()) {
    py::print("no table name selected!");
    glue::request_exit(self, 1);
  }

  const std::string statement = sql::mysql_day_query(tables, date_1, date_2, stations + *items + point);
  py::object df = read_sql(self, py::str(statement), conn);

  py::list order;
  for (const char* name : {"ITEMID", "STATIONID", "POINTID", "STARTDATE"}) order.append(name);
  df.attr("sort_values")(py::arg("by") = order, py::arg("inplace") = true);
  set_column(df, "STATIONID", py::object(df["STATIONID"]) + py::object(df["POINTID"]));
  py::list columns;
  for (const char* name : {"STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"}) columns.append(name);
  df = df.attr("loc")[py::make_tuple(py::slice(), columns)];
  expand_empty_days(self, df, vocab::empty_day(*sampling));

  if (!truthy(df.attr("empty")) && truthy(my_split_lines)) {
    glue::lower_columns(df);
    df = module_attr(self, "tsc").attr("split_lines")(df, py::int_(sampling->seconds));
    glue::upper_columns(df);
    py::object index = df.attr("index");
    py::object index_name = index.attr("name");
    if (truthy(index_name)) index.attr("name") = index_name.attr("upper")();
  }
  py::print("data fetched...");
  return df;
}

}  // namespace precuro::dualsource
