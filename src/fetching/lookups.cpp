// Names to identifiers, method codes to data tables.
#include "fetching/lookups.h"

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetching/fetching.h"
#include "glue/frames.h"
#include "glue/interp.h"

namespace precuro::fetching {

using precuro::glue::column_text;
using precuro::glue::lower_columns;
using precuro::glue::read_sql;

bool is_all(const py::handle& value) {
  std::string text;
  return glue::utf8_of(value, text) && text == vocabulary::kAll;
}

py::object ids_by_name_part(const py::object& conn, const char* column, const char* table,
                            const char* name_column, const char* bind, const py::object& name) {
  const std::string sql = std::string("SELECT ") + column + " FROM VUDIVO." + table + " WHERE " + name_column +
                          " LIKE '%' || :" + bind + " || '%'";
  py::dict params;
  params[bind] = name;
  py::object frame = read_sql(module_name(), py::str(sql), conn, params);
  lower_columns(frame);
  return frame;
}

std::string station_clause(const py::object& conn, const py::object& stationname) {
  py::object stations =
      ids_by_name_part(conn, "STATIONID", "QZ_DICT_STATIONS", "STATIONNAME", "stationname", stationname);
  return sql::station_filter(column_text(stations, "stationid"));
}

std::string item_clause(const py::object& items) {
  std::vector<std::string> ids = column_text(items, "itemid");
  // Identifiers come from the database, but a quote in one must not end
  // the literal it is written into.
  for (std::string& id : ids) id = sql::oracle_escape(id);
  return sql::item_filter(ids);
}

std::vector<std::string> find_tables(const py::object& conn, const table_codes& codes,
                                     const py::object& method_ids) {
  std::string sql = "SELECT TABLE_NAME FROM ALL_TABLES WHERE ";
  for (const auto& code : codes) sql += std::string("TABLE_NAME LIKE '%' || :") + code.first + " || '%' AND ";
  sql += "TABLE_NAME LIKE '%' || :methodid || '%'";
  const py::str statement(sql);

  std::vector<std::string> tables;
  for (py::handle methodid : method_ids) {
    py::dict params;
    for (const auto& [bind, value] : codes) params[bind] = value;
    params["methodid"] = methodid;
    py::object found = read_sql(module_name(), statement, conn, params);
    lower_columns(found);
    for (std::string& name : column_text(found, "table_name"))
      if (name.find("_DEV_") == std::string::npos) tables.push_back(std::move(name));
  }
  return tables;
}

}  // namespace precuro::fetching
