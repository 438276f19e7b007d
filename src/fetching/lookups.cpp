// Names to identifiers, method codes to data tables.
#include "fetching/lookups.h"

#include "core/vocabulary.h"
#include "fetching/fetching.h"
#include "glue/frames.h"
#include "glue/request_hints.h"

namespace precuro::fetching {

// True only for a str whose UTF-8 text equals vocabulary::kAll. A value that utf8_of cannot read
// counts as not all.
bool is_all(const py::handle& value) {
  std::string text;
  return glue::utf8_of(value, text) && text == vocabulary::kAll;
}

py::object ids_by_name_part(const py::object& conn, sql::dictionary d, const py::object& name) {
  return glue::ids_by_name_part(module_name(), conn, d, name, kNames);
}

// The argument's name and the caller's value go to found_or_raise with the lookup, before
// station_filter_of turns the identifiers into a clause.
std::string station_clause(const py::object& conn, const py::object& stationname) {
  const py::object found = ids_by_name_part(conn, sql::dictionary::stations, stationname);
  return glue::station_filter_of(
      glue::found_or_raise(module_name(), conn, found, sql::dictionary::stations, "stationname", stationname), kNames);
}

// Same as station_clause, but the items' identifiers become Oracle's item filter.
std::string item_clause(const py::object& conn, const py::object& itemname) {
  const py::object found = ids_by_name_part(conn, sql::dictionary::items, itemname);
  return glue::oracle_item_filter_of(
      glue::found_or_raise(module_name(), conn, found, sql::dictionary::items, "itemname", itemname), kNames);
}

// Tables that vocabulary::is_development_table marks are dropped, and the rest keep the order
// oracle_table_names gave them.
std::vector<std::string> find_tables(const py::object& conn, const glue::table_codes& codes,
                                     const py::object& method_ids) {
  std::vector<std::string> tables;
  for (std::string& name : glue::oracle_table_names(module_name(), conn, codes, method_ids, kNames))
    if (!vocabulary::is_development_table(name)) tables.push_back(std::move(name));
  return tables;
}

}  // namespace precuro::fetching
