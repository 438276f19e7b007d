// Lookups in the dictionary tables and the catalogue that the observation
// fetch and the event-log fetch share: names to identifiers, method codes to
// the data tables that carry them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace precuro::fetching {

namespace py = pybind11;

// True when `value` is a str equal to "全部".
bool is_all(const py::handle& value);

// "SELECT <column> FROM VUDIVO.<table> WHERE <name_column> LIKE '%' || :<bind> || '%'"
// with `name` bound, column names lower-cased.
py::object ids_by_name_part(const py::object& conn, const char* column, const char* table,
                            const char* name_column, const char* bind, const py::object& name);

// The station clause of a name part: " AND (STATIONID=a OR ...)".
std::string station_clause(const py::object& conn, const py::object& stationname);

// The item clause of the identifiers in the column "itemid" of `items`.
std::string item_clause(const py::object& items);

// The tables of ALL_TABLES whose names carry every code of `codes` (bind
// name and value, matched in that order) and one method code of
// `method_ids`, searched method by method, without those marked "_DEV_". A
// table carrying two of the method codes is listed twice.
using table_codes = std::vector<std::pair<const char*, py::object>>;
std::vector<std::string> find_tables(const py::object& conn, const table_codes& codes,
                                     const py::object& method_ids);

}  // namespace precuro::fetching
