// Reading the dictionary tables and the table catalogue as both fetch modules
// do. The catalogue and discipline statements have no parameters and suit
// either database; the name searches and the table search here are Oracle's,
// with named binds (the MySQL copy's own are read in the dual-source module).
// Frames come back with the column names in the module's case.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sql_text.h"
#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The catalogue: (stations, points, items), each frame as read.
py::tuple read_catalogue(const fetch_module& module, const py::object& conn);

// The method codes of a discipline: its fixed query (see
// sql::discipline_query) read without parameters, its one column renamed
// METHODID and duplicates dropped keeping the first.
py::object discipline_methods(const fetch_module& module, const py::object& conn, std::string_view query);

// Every method of the methods dictionary (column METHODID).
py::object all_methods(const fetch_module& module, const py::object& conn);

// The identifiers of dictionary `d` whose names contain `name`, which is
// bound, never written into the statement.
py::object ids_by_name_part(const fetch_module& module, const py::object& conn, sql::dictionary d,
                            const py::object& name);

// " AND (STATIONID=a OR ...)" of the column STATIONID of `stations`.
std::string station_filter_of(const fetch_module& module, const py::object& stations);

// " AND (ITEMID='a' OR ...)" of the column ITEMID of `items`. Identifiers come
// from the database, but a quote in one must not end the literal it is
// written into: each is escaped for Oracle.
std::string oracle_item_filter_of(const fetch_module& module, const py::object& items);

// The station and item filters of the stations and items whose names contain
// `name`: ids_by_name_part, then station_filter_of or oracle_item_filter_of.
// A name that matches nothing raises UnknownName (see found_or_raise) before
// any filter is built on it.
std::string station_filter_by_name(const fetch_module& module, const py::object& conn, const py::object& name);
std::string item_filter_by_name(const fetch_module& module, const py::object& conn, const py::object& name);

// The names of the tables of ALL_TABLES that carry every code of `codes`
// (bind name and value, matched in that order) and one method code of
// `method_ids`, searched method by method. A table carrying two of the method
// codes is listed twice.
using table_codes = std::vector<std::pair<const char*, py::object>>;
std::vector<std::string> oracle_table_names(const fetch_module& module, const py::object& conn,
                                            const table_codes& codes, const py::object& method_ids);

}  // namespace precuro::fetch_common
