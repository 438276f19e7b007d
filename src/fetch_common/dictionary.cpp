#include "fetch_common/dictionary.h"

#include <iterator>
#include <optional>

#include "fetch_common/connection_check.h"
#include "fetch_common/frames.h"
#include "fetch_common/mysql_values.h"
#include "fetch_common/request_hints.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

py::tuple read_catalogue(const fetch_module& module, const py::object& conn) {
  check_connection(module, conn, "timeseries_info", std::nullopt);
  const auto& statements = sql::kCatalogue;
  py::tuple frames(std::size(statements));
  for (std::size_t i = 0; i < std::size(statements); ++i) frames[i] = read_sql(module, py::str(statements[i]), conn);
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

py::object discipline_methods(const fetch_module& module, const py::object& conn, std::string_view query) {
  const std::string methodid = column_name(module, "METHODID");
  py::object methods = read_sql(module, py::str(query.data(), query.size()), conn);
  py::dict rename;
  rename[sql::kDisciplineColumn] = methodid;
  methods = methods.attr("rename")(py::arg("columns") = rename);
  return methods.attr("drop_duplicates")(py::arg("subset") = methodid, py::arg("keep") = "first");
}

py::object all_methods(const fetch_module& module, const py::object& conn) {
  py::object methods = read_sql(module, py::str(sql::kAllMethods), conn);
  apply_case(methods, module);
  return methods;
}

py::object ids_by_name(const fetch_module& module, const py::object& conn, dialect written_in, sql::dictionary d,
                       const py::object& name) {
  if (written_in == dialect::mysql) {
    // A sequence, as DB-API parameters are: PyMySQL deprecates a single
    // parameter of any other kind.
    py::list one;
    one.append(like_pattern(name));
    return read_sql(module, py::str(sql::mysql_name_search(d)), conn, one);
  }
  const std::string_view bind = sql::name_bind(d);
  py::dict params;
  params[py::str(bind.data(), bind.size())] = name;
  py::object found = read_sql(module, py::str(sql::oracle_name_search(d)), conn, params);
  apply_case(found, module);
  return found;
}

py::object method_ids_of(const fetch_module& module, const py::object& conn, dialect written_in,
                         const py::object& methodname, bool* left_out_417) {
  std::string label;
  std::optional<std::string_view> discipline;
  if (glue::utf8_of(methodname, label)) discipline = sql::discipline_query(label);
  py::object methods = discipline ? discipline_methods(module, conn, *discipline)
                                  : ids_by_name(module, conn, written_in, sql::dictionary::methods, methodname);
  if (module.is.skips_method_417) {
    const py::object kept = methods[glue::compare(methods, py::str("417"), Py_NE)].attr("dropna")();
    if (left_out_417 != nullptr) *left_out_417 = py::len(kept) != py::len(methods);
    methods = kept;
  }
  return methods[column_name(module, "METHODID").c_str()];
}

std::vector<std::string> ids_named(const fetch_module& module, const py::object& conn, dialect written_in,
                                   sql::dictionary d, const char* argument, const py::object& name) {
  const py::object found = ids_by_name(module, conn, written_in, d, name);
  const char* column = d == sql::dictionary::stations ? "STATIONID" : "ITEMID";
  return column_text(found_or_raise(module, conn, found, d, argument, name), column_name(module, column).c_str());
}

std::vector<std::string> oracle_table_names(const fetch_module& module, const py::object& conn,
                                            const table_codes& codes, const py::object& method_ids) {
  std::vector<std::string_view> binds;
  for (const auto& code : codes) binds.push_back(code.first);
  binds.push_back(sql::kMethodBind);
  const py::str statement(sql::oracle_table_search(binds));
  const std::string table_name = column_name(module, "TABLE_NAME");

  std::vector<std::string> tables;
  for (py::handle methodid : method_ids) {
    py::dict params;
    for (const auto& [bind, value] : codes) params[bind] = value;
    params[sql::kMethodBind] = methodid;
    py::object found = read_sql(module, statement, conn, params);
    apply_case(found, module);
    for (std::string& name : column_text(found, table_name.c_str())) tables.push_back(std::move(name));
  }
  return tables;
}

}  // namespace precuro::fetch_common
