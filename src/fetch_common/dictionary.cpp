#include "fetch_common/dictionary.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "fetch_common/connection_check.h"
#include "fetch_common/frames.h"
#include "fetch_common/request_mistakes.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

py::tuple read_catalogue(const fetch_module& module, const py::object& conn) {
  check_connection(module, conn, "timeseries_info", std::nullopt);
  const auto& statements = sql::kCatalogue;
  py::tuple frames(std::size(statements));
  for (std::size_t i = 0; i < std::size(statements); ++i) frames[i] = read_lookup(module, py::str(statements[i]), conn);
  return frames;
}

namespace {

std::string joined_key(std::initializer_list<std::string_view> key) {
  std::string joined;
  for (std::string_view k : key) (joined += k) += '\x1f';
  return joined;
}

}  // namespace

names_by::names_by(const fetch_module& module, const py::object& frame, std::initializer_list<const char*> key,
                   const char* value) {
  std::vector<std::vector<std::string>> keys;
  for (const char* k : key) keys.push_back(column_text(frame, column_name(module, k).c_str()));
  const py::list values = frame[column_name(module, value).c_str()].attr("tolist")();
  for (std::size_t r = 0; r < values.size(); ++r) {
    const py::handle cell = values[r];
    if (cell.is_none() || (PyFloat_Check(cell.ptr()) && PyFloat_AS_DOUBLE(cell.ptr()) != PyFloat_AS_DOUBLE(cell.ptr())))
      continue;
    std::string joined;
    for (const auto& k : keys) (joined += k[r]) += '\x1f';
    names_.emplace(std::move(joined), py::str(cell).cast<std::string>());
  }
}

names_by::names_by(const std::vector<std::vector<std::string>>& keys,
                   const std::vector<std::optional<std::string>>& values) {
  for (std::size_t r = 0; r < values.size(); ++r) {
    if (!values[r]) continue;
    std::string joined;
    for (const auto& k : keys) (joined += k[r]) += '\x1f';
    names_.emplace(std::move(joined), *values[r]);
  }
}

std::optional<std::string> names_by::of(std::initializer_list<std::string_view> key) const {
  const auto found = names_.find(joined_key(key));
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

namespace {

// The UTF-8 text of an exact str; nothing, and no error left set, for any
// other object and for a str without a UTF-8 form.
std::optional<std::string> exact_text(PyObject* cell) {
  if (!PyUnicode_CheckExact(cell)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(cell, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The cells of a dictionary's rows as text, column by column in the
// statement's order, when the frame pandas makes of them would hold those
// very texts: every row a tuple of one cell per column, each column named
// once (in the module's case), every cell an exact str with a UTF-8 form,
// or None in a column of names, which the frame holds as missing. Nothing
// otherwise, and no error left set.
std::optional<std::vector<std::vector<std::optional<std::string>>>> text_rows(const fetch_module& module,
                                                                              const fetched_rows& fetched,
                                                                              std::size_t keys) {
  const std::size_t ncolumns = fetched.columns.size();
  std::vector<std::string> labels;
  for (py::handle label : fetched.columns) {
    std::optional<std::string> text = exact_text(label.ptr());
    if (!text) return std::nullopt;
    std::string name = column_name(module, *text);
    if (std::find(labels.begin(), labels.end(), name) != labels.end()) return std::nullopt;
    labels.push_back(std::move(name));
  }
  std::vector<std::vector<std::optional<std::string>>> columns(ncolumns);
  for (py::handle row : fetched.rows) {
    if (!PyTuple_CheckExact(row.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(row.ptr())) != ncolumns)
      return std::nullopt;
    for (std::size_t c = 0; c < ncolumns; ++c) {
      PyObject* cell = PyTuple_GET_ITEM(row.ptr(), static_cast<Py_ssize_t>(c));
      if (cell == Py_None && c >= keys) {
        columns[c].emplace_back();
        continue;
      }
      std::optional<std::string> text = exact_text(cell);
      if (!text) return std::nullopt;
      columns[c].push_back(std::move(text));
    }
  }
  return columns;
}

// One of the catalogue's statements, read as read_catalogue reads it: its
// rows on the cursor, framed by pandas unless text_rows reads them all.
// `names` are the statement's columns, keys first.
class dictionary_read {
 public:
  dictionary_read(const fetch_module& module, const py::object& conn, const char* statement,
                  std::vector<const char*> names, std::size_t keys)
      : module_(module), names_(std::move(names)), keys_(keys) {
    const py::str sql(statement);
    const fetched_rows fetched = fetch_rows(sql, conn);
    if (!fetched.failure && !fetched.description.is_none() && fetched.columns.size() == names_.size()) {
      texts_ = text_rows(module, fetched, keys);
      // Named as the statement names them, in its order: read here.
      if (texts_)
        for (std::size_t c = 0; c < names_.size(); ++c)
          if (column_name(module, py::str(fetched.columns[c]).cast<std::string>()) != column_name(module, names_[c]))
            texts_.reset();
    }
    if (!texts_) {
      frame_ = lookup_frame(module, sql, conn, fetched);
      apply_case(frame_, module);
    }
  }

  // The names of column `value` by the key columns.
  names_by names(std::initializer_list<const char*> key, const char* value) const {
    if (frame_) return names_by(module_, frame_, key, value);
    std::vector<std::vector<std::string>> keys;
    for (std::size_t c = 0; c < keys_; ++c) {
      keys.emplace_back();
      for (const std::optional<std::string>& cell : (*texts_)[c]) keys.back().push_back(*cell);
    }
    const auto at = std::find_if(names_.begin(), names_.end(), [&](const char* n) { return std::string(n) == value; });
    return names_by(keys, (*texts_)[static_cast<std::size_t>(at - names_.begin())]);
  }

 private:
  const fetch_module& module_;
  std::vector<const char*> names_;
  std::size_t keys_;
  std::optional<std::vector<std::vector<std::optional<std::string>>>> texts_;
  py::object frame_;
};

}  // namespace

catalogue_names read_catalogue_names(const fetch_module& module, const py::object& conn) {
  if (lookups_on_cursor(module, conn)) {
    check_connection(module, conn, "timeseries_info", std::nullopt);
    const dictionary_read stations(module, conn, sql::kCatalogue[0], {"STATIONID", "STATIONNAME"}, 1);
    const dictionary_read points(module, conn, sql::kCatalogue[1], {"STATIONID", "POINTID", "POINTNAME"}, 2);
    const dictionary_read items(module, conn, sql::kCatalogue[2], {"ITEMID", "ITEMNAME", "UNIT"}, 1);
    return {stations.names({"STATIONID"}, "STATIONNAME"), points.names({"STATIONID", "POINTID"}, "POINTNAME"),
            items.names({"ITEMID"}, "ITEMNAME"), items.names({"ITEMID"}, "UNIT")};
  }
  const py::tuple catalogue = read_catalogue(module, conn);
  for (py::handle frame : catalogue) apply_case(py::reinterpret_borrow<py::object>(frame), module);
  return {names_by(module, catalogue[0], {"STATIONID"}, "STATIONNAME"),
          names_by(module, catalogue[1], {"STATIONID", "POINTID"}, "POINTNAME"),
          names_by(module, catalogue[2], {"ITEMID"}, "ITEMNAME"), names_by(module, catalogue[2], {"ITEMID"}, "UNIT")};
}

py::object discipline_frame(const fetch_module& module, const py::object& read) {
  const std::string methodid = column_name(module, "METHODID");
  py::dict rename;
  rename[sql::kDisciplineColumn] = methodid;
  const py::object methods = read.attr("rename")(py::arg("columns") = rename);
  return methods.attr("drop_duplicates")(py::arg("subset") = methodid, py::arg("keep") = "first");
}

py::object all_methods(const fetch_module& module, const py::object& conn) {
  py::object methods = read_lookup(module, py::str(sql::kAllMethods), conn);
  apply_case(methods, module);
  return methods;
}

namespace {

// The cells of `frame`'s one column `label`, when it has exactly that column
// and every cell is a str: what the shortcuts below read. Nothing otherwise,
// and pandas does the work as it always did.
std::optional<py::list> text_cells(const py::object& frame, const std::string& label) {
  const py::object columns = frame.attr("columns");
  if (py::len(columns) != 1 || !py::object(columns[py::int_(0)]).equal(py::str(label))) return std::nullopt;
  py::list cells =
      frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)].attr("tolist")();
  for (py::handle cell : cells)
    if (!PyUnicode_Check(cell.ptr())) return std::nullopt;
  return cells;
}

bool is_417(const py::handle& cell) { return PyUnicode_CompareWithASCIIString(cell.ptr(), "417") == 0; }

}  // namespace

py::object method_ids_of(const fetch_module& module, sql_dialect& sql, const py::object& methodname,
                         bool* left_out_417) {
  const std::string methodid = column_name(module, "METHODID");
  std::string label;
  std::optional<std::string_view> discipline;
  if (glue::utf8_of(methodname, label)) discipline = sql::discipline_query(label);
  // A one-column frame of text codes, as the dictionaries hold them, is read
  // here cell by cell; the codes in the order found, the first of equal
  // ones kept, without "417" where the module never searches it: what the
  // frame operations below give, without a frame made for each step.
  std::optional<py::list> codes;
  py::object methods;
  if (discipline) {
    methods = read_lookup(module, py::str(discipline->data(), discipline->size()), sql.conn());
    codes = text_cells(methods, sql::kDisciplineColumn);
    if (codes) {
      py::set seen;
      py::list first;
      for (py::handle code : *codes)
        if (!seen.contains(code)) {
          seen.add(code);
          first.append(code);
        }
      codes = first;
    } else {
      methods = discipline_frame(module, methods);
    }
  } else {
    methods = sql.names_containing(module, sql::dictionary::methods, methodname);
    codes = text_cells(methods, methodid);
  }
  if (codes) {
    bool dropped = false;
    py::list kept;
    for (py::handle code : *codes) {
      if (module.is.skips_method_417 && is_417(code))
        dropped = true;
      else
        kept.append(code);
    }
    if (left_out_417 != nullptr) *left_out_417 = dropped;
    return kept;
  }
  if (module.is.skips_method_417) {
    const py::object kept = methods[glue::compare(methods, py::str("417"), Py_NE)].attr("dropna")();
    if (left_out_417 != nullptr) *left_out_417 = py::len(kept) != py::len(methods);
    methods = kept;
  }
  return methods[methodid.c_str()].attr("tolist")();
}

std::vector<std::string> ids_named(const fetch_module& module, sql_dialect& sql, sql::dictionary d,
                                   const char* argument, const py::object& name) {
  const py::object found = sql.names_containing(module, d, name);
  const char* column = d == sql::dictionary::stations ? "STATIONID" : "ITEMID";
  return column_text(found_or_raise(module, sql.conn(), found, d, argument, name), column_name(module, column).c_str());
}

}  // namespace precuro::fetch_common
