// Lookups in the dictionary tables and the catalogue that the observation
// fetch and the event-log fetch share: names to identifiers, method codes to
// the data tables that carry them. Every frame read has its column names
// lower-cased, as this module reads all frames.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/sql_text.h"
#include "glue/dictionary.h"

namespace precuro::fetching {

namespace py = pybind11;

inline constexpr glue::name_case kNames = glue::name_case::lowered;

// True when `value` is a str equal to "全部".
bool is_all(const py::handle& value);

// The identifiers of dictionary `d` whose names contain `name`.
py::object ids_by_name_part(const py::object& conn, sql::dictionary d, const py::object& name);

// The station clause of a name part: " AND (STATIONID=a OR ...)".
std::string station_clause(const py::object& conn, const py::object& stationname);

// The item clause of a name part: " AND (ITEMID='a' OR ...)".
std::string item_clause(const py::object& conn, const py::object& itemname);

// The data tables carrying the codes and one of the method codes (see
// glue::oracle_table_names), without those marked "_DEV_".
std::vector<std::string> find_tables(const py::object& conn, const glue::table_codes& codes,
                                     const py::object& method_ids);

}  // namespace precuro::fetching
