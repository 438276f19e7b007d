// Reading the dictionary tables as both fetch modules do. The catalogue and
// discipline statements have no parameters and suit either database; the
// name searches are the dialect's (sql_dialect.h). Frames come back with the
// column names in the module's case.
//
// Contracts
// - Every function needs the GIL and calls back into Python (the driver,
//   pandas). read_catalogue sends the three catalogue statements,
//   read_catalogue_names those; method_ids_of sends one statement (the
//   discipline's or the name search); ids_named one name search, then the
//   catalogue only when the name matched nothing; names_by and
//   discipline_frame send none.
// - Raise UnknownName (ids_named), and what the driver and pandas raise.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sql_text.h"
#include "fetch_common/fetch_module.h"
#include "fetch_common/sql_dialect.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The catalogue: (stations, points, items), each frame as read.
py::tuple read_catalogue(const fetch_module& module, const py::object& conn);

// Names (or units) of a dictionary frame read as it is (column names in
// the module's case), by key: the texts of the `key` columns of a row ->
// its `value`. A row whose value is missing (None, NaN) gives none; the
// first row of a key wins.
class names_by {
 public:
  names_by(const fetch_module& module, const py::object& frame, std::initializer_list<const char*> key,
           const char* value);
  // The same from texts read already: keys[k][r], the text of key column k
  // in row r, and values[r] (none: missing).
  names_by(const std::vector<std::vector<std::string>>& keys, const std::vector<std::optional<std::string>>& values);
  std::optional<std::string> of(std::initializer_list<std::string_view> key) const;

 private:
  std::unordered_map<std::string, std::string> names_;
};

// The names of the catalogue (read_catalogue's statements, sent here) by
// identifier: station names by STATIONID, point names by STATIONID and
// POINTID, item names and units by ITEMID. Where read_lookup reads on a
// cursor, rows whose every cell is text (or None for a name) are read
// straight from the driver's rows, as the frame would give them; any other
// rows are framed as read_catalogue frames them.
struct catalogue_names {
  names_by stations, points, items, units;
};
catalogue_names read_catalogue_names(const fetch_module& module, const py::object& conn);

// The frame of a discipline's method codes from the frame its fixed query
// (see sql::discipline_query) read: its one column renamed METHODID and
// duplicates dropped keeping the first.
py::object discipline_frame(const fetch_module& module, const py::object& read);

// Every method of the methods dictionary (column METHODID).
py::object all_methods(const fetch_module& module, const py::object& conn);

// The method codes (a list of the cells of column METHODID) of a discipline
// label or else of a part of a method name, without "417" where the module
// never searches it; `left_out_417`, when given, says whether the name found
// 417.
py::object method_ids_of(const fetch_module& module, sql_dialect& sql, const py::object& methodname,
                         bool* left_out_417 = nullptr);

// The identifiers (as text) of dictionary `d` whose names contain the value
// of `argument`; a name that matches nothing raises UnknownName (see
// found_or_raise) before anything is built on it.
std::vector<std::string> ids_named(const fetch_module& module, sql_dialect& sql, sql::dictionary d,
                                   const char* argument, const py::object& name);

}  // namespace precuro::fetch_common
