#include "fetch_common/dictionary.h"

#include <iterator>
#include <optional>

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

std::optional<std::string> names_by::of(std::initializer_list<std::string_view> key) const {
  const auto found = names_.find(joined_key(key));
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

catalogue_names read_catalogue_names(const fetch_module& module, const py::object& conn) {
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
