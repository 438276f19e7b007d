// Mistakes in an observation or event-log request, caught before a statement
// is built on them and reported in words (the texts: core/mistake_texts.h).
//
// A good request costs nothing here: the catalogue is read only once a name
// has matched nothing, so such a request sends the statements it always
// sent. Every function needs the GIL; Python errors pass as
// py::error_already_set.
//
// Contracts
// - Statements: found_or_raise, no_table_lines and warn_items_outside_method
//   read the catalogue only where they have something to name; items_listed
//   sends its items statement, then the catalogue when names are missing;
//   request_days sends none. All call back into Python (the driver, pandas
//   through the module's `pd`, the warnings module).
// - Raise UnknownName (found_or_raise, items_listed), TypeError for a date
//   given as a number (request_days), and what the driver and pandas raise;
//   a UserWarning is an exception where the caller's filters make it one.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mistake_texts.h"
#include "core/sql_text.h"
#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// `found`, the identifiers that the search of dictionary `d` for `value`
// read, when it has a row. Otherwise raises the package's UnknownName (a
// LookupError) naming `argument`, `value` and the closest names of the
// catalogue, which is read for that (the only statement sent on this path).
const py::object& found_or_raise(const fetch_module& module, const py::object& conn, const py::object& found,
                                 sql::dictionary d, const char* argument, const py::object& value);

// The items of `names`, a list of exact item names, read by the statement of
// `quoted` (the names as literal bodies, in order), as a frame with ITEMID
// in the module's case. An empty list names nothing: UnknownName before any
// statement. When fewer items come back than the list has distinct names,
// the names the catalogue does not hold are looked for: all of them,
// UnknownName; some, a UserWarning naming them, and the call goes on with
// the others.
py::object items_listed(const fetch_module& module, const py::object& conn, const py::object& names,
                        const std::vector<std::string>& quoted);

// After the tables of a request were found: the items that a list of exact
// names gave (`found`, column ITEMID) but that are of none of the methods
// searched (`method_ids`) are in no table read, so they would drop out
// silently. A UserWarning names them with their methods; the call goes on
// with the others. An item's method is the first three characters of its
// identifier, as the discipline queries read it. The catalogue of items and
// methods is read only when there is something to name.
void warn_items_outside_method(const fetch_module& module, const py::object& conn, const py::object& found,
                               const py::object& method_ids, const py::object& methodname, const char* argument);

// "no table name selected!", followed, when `methodname` matched no method
// at all (`method_ids` empty, the name no discipline label and contained in
// no method name of the catalogue), by a line naming it and the closest
// method names: the lines of the refusal of a request without a table.
std::vector<std::string> no_table_lines(const fetch_module& module, const py::object& conn,
                                        const py::object& methodname, const py::object& method_ids);

// The eight-digit days of `startdate` and `enddate`, as day_text reads them.
// A date given as a number raises TypeError (pandas would take it for
// nanoseconds since 1970); a start after the end gives a UserWarning and the
// days as they are.
std::pair<std::string, std::string> request_days(const fetch_module& module, const py::object& startdate,
                                                 const py::object& enddate);

}  // namespace precuro::fetch_common
