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

#include <pybind11/numpy.h>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetching/columns.h"
#include "fetching/fetching.h"
#include "fetching/lookups.h"
#include "glue/frames.h"
#include "glue/interp.h"

namespace precuro::fetching {
namespace {

using precuro::glue::lower_columns;
using precuro::glue::module_attr;
using precuro::glue::read_sql;
using precuro::glue::upper_columns;
using precuro::glue::utf8_of;

const char* const kNoDatabaseType = "no database type selected!";
const char* const kNoTable = "no table name selected!";

bool truthy(const py::handle& value) {
  return static_cast<bool>(py::bool_(py::reinterpret_borrow<py::object>(value)));
}

// The interpreter's own message for `"..." + value` with a value that is not text.
[[noreturn]] void not_text(const py::handle& value) {
  throw py::type_error(std::string("can only concatenate str (not \"") + Py_TYPE(value.ptr())->tp_name +
                       "\") to str");
}

// The method codes of a discipline label or of a part of a method name,
// without "417", whose tables are never searched.
py::object method_codes(const py::object& conn, const py::object& methodname) {
  std::string label;
  utf8_of(methodname, label);
  py::object methods;
  if (const auto sql = vocabulary::discipline_query(label)) {
    methods = read_sql(module_name(), py::str(std::string(*sql)), conn);
    py::dict rename;
    rename["SUBSTR(ITEMID,1,3)"] = "methodid";
    methods.attr("rename")(py::arg("columns") = rename, py::arg("inplace") = true);
    methods.attr("drop_duplicates")(py::arg("subset") = "methodid", py::arg("keep") = "first",
                                    py::arg("inplace") = true);
  } else {
    methods = ids_by_name_part(conn, "METHODID", "QZ_DICT_METHODS", "METHODNAME", "methodname", methodname);
  }
  PyObject* kept = PyObject_RichCompare(methods.ptr(), py::str("417").ptr(), Py_NE);
  if (kept == nullptr) throw py::error_already_set();
  methods = methods[py::reinterpret_steal<py::object>(kept)].attr("dropna")();
  return methods["methodid"];
}

// A text names items by a part of their name, "全部" all of them; a list
// names them exactly. The caller's list is read, never changed. Any other
// type gives no filter.
std::optional<std::string> item_clause_of(const py::object& conn, const py::object& itemname) {
  if (PyUnicode_Check(itemname.ptr())) {
    if (is_all(itemname)) return std::string();
    return item_clause(ids_by_name_part(conn, "ITEMID", "QZ_DICT_ITEMS", "ITEMNAME", "itemname", itemname));
  }
  if (!PyList_Check(itemname.ptr())) return std::nullopt;
  std::vector<std::string> names;
  for (py::handle name : itemname) {
    std::string text;
    if (!utf8_of(name, text)) not_text(name);
    names.push_back(sql::oracle_escape(text));
  }
  const std::string sql = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN (" + sql::quoted_list(names) + ")";
  py::object items = read_sql(module_name(), py::str(sql), conn);
  lower_columns(items);
  return item_clause(items);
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
  set_column(df, "obsvalue", texts);
}

// Every "NULLALL" in a text cell becomes the text of a day without data.
// Only the cells holding it get a new str; the others stay as they are.
void expand_empty_days(const py::object& df, const std::string& empty_day) {
  const py::ssize_t columns = py::len(df.attr("columns"));
  for (py::ssize_t i = 0; i < columns; ++i) {
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
    if (column.attr("dtype").attr("kind").cast<std::string>() != "O") continue;
    py::array values = column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
    auto** cells = static_cast<PyObject**>(values.mutable_data());
    bool changed = false;
    for (py::ssize_t r = 0; r < values.size(); ++r) {
      if (!PyUnicode_Check(cells[r])) continue;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(cells[r], &size);
      if (data == nullptr) throw py::error_already_set();
      const std::optional<std::string> expanded =
          vocabulary::expand_empty_days(std::string_view(data, static_cast<std::size_t>(size)), empty_day);
      if (!expanded) continue;
      PyObject* cell = PyUnicode_FromStringAndSize(expanded->data(), static_cast<py::ssize_t>(expanded->size()));
      if (cell == nullptr) throw py::error_already_set();
      Py_SETREF(cells[r], cell);
      changed = true;
    }
    if (changed) df.attr("isetitem")(i, values);
  }
}

// The rows of the data query as the caller receives them: series by
// series in time order, station and point as one identifier, split into
// one row per sample unless the caller keeps the day texts.
py::object assemble(py::object df, const vocabulary::sampling& sampling, const py::object& gzip_flag,
                    const py::object& my_split_lines) {
  py::list by;
  for (const char* key : {"itemid", "stationid", "pointid", "startdate"}) by.append(key);
  df.attr("sort_values")(py::arg("by") = by, py::arg("inplace") = true);
  set_column(df, "stationid", df["stationid"] + df["pointid"]);
  py::list keep;
  for (const char* name : {"startdate", "stationid", "itemid", "obsvalue"}) keep.append(name);
  df = df.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)];

  if (truthy(gzip_flag) && sampling.seconds <= 60) decode_compressed(df);
  expand_empty_days(df, vocabulary::empty_day(sampling));
  if (!truthy(df.attr("empty")) && truthy(my_split_lines))
    df = module_attr(module_name(), "tsc").attr("split_lines")(df, py::int_(sampling.seconds));

  upper_columns(df);
  py::object index = df.attr("index");
  py::object name = index.attr("name");
  if (truthy(name)) index.attr("name") = name.attr("upper")();
  py::print("data fetched...");
  return df;
}

}  // namespace

py::object fetching_data(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                         py::object stationname, py::object data_type, py::object base_type, py::object itemname,
                         py::object gzip_flag, py::object my_split_lines, py::object pointid) {
  const char* self = module_name();
  py::print("fetching data...");
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  const py::object methods = method_codes(conn, methodname);
  const std::string stations = is_all(stationname) ? std::string() : station_clause(conn, stationname);
  const py::object point = point_clause_of(pointid);
  const std::optional<std::string> items = item_clause_of(conn, itemname);

  // A label nobody knows ends the script as a failure, not with the
  // success status.
  std::string label;
  utf8_of(data_type, label);
  const std::optional<vocabulary::sampling> sampling = vocabulary::sampling_for(label);
  if (!sampling) {
    py::print(kNoDatabaseType);
    glue::request_exit(self, 1);
  }
  label.clear();
  utf8_of(base_type, label);
  const std::optional<std::string_view> base_type_id = vocabulary::base_type_id(label);
  if (!base_type_id) {
    py::print(kNoDatabaseType);
    glue::request_exit(self, 1);
  }

  const table_codes codes{{"base_type_id", py::str(std::string(*base_type_id))},
                          {"sample_rate_id", py::str(std::string(sampling->rate_id))}};
  const std::vector<std::string> tables = find_tables(conn, codes, methods);
  if (tables.empty()) {
    py::print(kNoTable);
    return py::none();
  }

  if (!items) {
    PyErr_SetString(PyExc_UnboundLocalError, "no item filter: itemname must be a str or a list");
    throw py::error_already_set();
  }
  const std::string sql = sql::oracle_day_query(tables, date_1, date_2, stations + *items + text_part(point));
  py::object df = read_sql(self, py::str(sql), conn);
  lower_columns(df);
  return assemble(df, *sampling, gzip_flag, my_split_lines);
}

}  // namespace precuro::fetching
