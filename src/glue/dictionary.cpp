/*
 * Looks up the catalogue, the methods and names, and the data-table names through read_sql on the
 * caller's connection and module. It also turns the frames it reads into SQL filter texts.
 * apply_case and column_name make every result column follow the requested name case, so the
 * frames can be fed back into the filter builders and into oracle_table_names.
 */
#include "glue/dictionary.h"

namespace precuro::glue {

// Returns three frames in the fixed order stations, points, items, and each SELECT reads its whole
// dictionary table.
py::tuple read_catalogue(const char* module, const py::object& conn) {
  const char* const statements[] = {
      "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
      "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS",
      "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS",
  };
  py::tuple frames(3);
  for (std::size_t i = 0; i < 3; ++i) frames[i] = read_sql(module, py::str(statements[i]), conn);
  return frames;
}

py::object discipline_methods(const char* module, const py::object& conn, std::string_view query,
                              name_case names) {
  const std::string methodid = column_name(names, "METHODID");
  py::object methods = read_sql(module, py::str(query.data(), query.size()), conn);
  py::dict rename;
  // The query's substring column becomes METHODID in the caller's case, so drop_duplicates keeps
  // the first row of each three-character method id.
  rename["SUBSTR(ITEMID,1,3)"] = methodid;
  methods = methods.attr("rename")(py::arg("columns") = rename);
  return methods.attr("drop_duplicates")(py::arg("subset") = methodid, py::arg("keep") = "first");
}

py::object all_methods(const char* module, const py::object& conn, name_case names) {
  py::object methods = read_sql(module, py::str("SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS"), conn);
  apply_case(methods, names);
  return methods;
}

// The search statement and its bind name both come from the dictionary kind d, and `name` goes in
// as a bind parameter rather than as statement text.
py::object ids_by_name_part(const char* module, const py::object& conn, sql::dictionary d, const py::object& name,
                            name_case names) {
  const std::string_view bind = sql::name_bind(d);
  py::dict params;
  params[py::str(bind.data(), bind.size())] = name;
  py::object found = read_sql(module, py::str(sql::oracle_name_search(d)), conn, params);
  apply_case(found, names);
  return found;
}

std::string station_filter_of(const py::object& stations, name_case names) {
  return sql::station_filter(column_text(stations, column_name(names, "STATIONID").c_str()));
}

std::string oracle_item_filter_of(const py::object& items, name_case names) {
  std::vector<std::string> ids = column_text(items, column_name(names, "ITEMID").c_str());
  // Each id is escaped before item_filter builds the filter text from it.
  for (std::string& id : ids) id = sql::oracle_escape(id);
  return sql::item_filter(ids);
}

// One statement with a bind for each code name plus methodid is run once per method id, with fresh
// parameters each time. Table names are appended in method order, and duplicates are kept.
std::vector<std::string> oracle_table_names(const char* module, const py::object& conn, const table_codes& codes,
                                            const py::object& method_ids, name_case names) {
  std::vector<std::string_view> binds;
  for (const auto& code : codes) binds.push_back(code.first);
  binds.push_back("methodid");
  const py::str statement(sql::oracle_table_search(binds));
  const std::string table_name = column_name(names, "TABLE_NAME");

  std::vector<std::string> tables;
  for (py::handle methodid : method_ids) {
    py::dict params;
    for (const auto& [bind, value] : codes) params[bind] = value;
    params["methodid"] = methodid;
    py::object found = read_sql(module, statement, conn, params);
    apply_case(found, names);
    for (std::string& name : column_text(found, table_name.c_str())) tables.push_back(std::move(name));
  }
  return tables;
}

}  // namespace precuro::glue
