// Reading statements into frames and the small frame chores both fetch
// modules share.
//
// Contracts
// - Every function needs the GIL (quiet_reads may release it while it
//   waits for another thread) and calls back into Python: pandas through
//   the module's `pd`, the driver, the frame's own methods.
// - read_sql, read_lookup, read_sql_holding and fetch_rows send the
//   statement given;
//   frame_of_rows and lookup_frame send only pandas' rollback after a
//   failed execute; the others send none. What the driver and pandas raise passes as
//   py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// pd.read_sql(sql, con=conn[, params=params]) through the module's own `pd`.
// pandas warns on every read through a DB-API connection that is not
// SQLAlchemy's, which is what the drivers hand out; that warning is
// silenced here, while the package's own reads run, in any number of
// threads: the filter is gone again once none runs.
py::object read_sql(const fetch_module& module, const py::object& sql, const py::object& conn,
                    const py::object& params = py::object());

// read_sql for a statement whose `column` only the package reads on: its
// cells come into the frame as they came from the driver, in an object
// column, where pandas 3 would first copy every text into Arrow memory.
// Every other column is pandas' own reading. A connection of SQLAlchemy or
// ADBC is read as read_sql reads it.
py::object read_sql_holding(const fetch_module& module, const py::object& sql, const py::object& conn,
                            const char* column);

// What a statement gave on a DB-API cursor: the cursor's description, the
// labels of its columns (the first item of each entry), and its rows in a
// list of our own; or, when execute raised, that error alone.
struct fetched_rows {
  py::object description;
  py::list columns;
  py::list rows;
  std::optional<py::error_already_set> failure;
};

// True when the package may run a statement on a cursor of `conn` itself:
// any connection that pandas reads as a DB-API connection, which is all but
// SQLAlchemy's and ADBC's.
bool reads_on_cursor(const py::object& conn);

// True when `value` is the module the interpreter has imported as `name`
// (pandas, numpy, ...): not a stand-in a caller put in its place.
bool is_loaded(const py::handle& value, const char* name);

// Runs `sql` as pandas reads a DB-API connection: cursor(), execute(sql[,
// params]), description, fetchall(), close(). An error of execute is kept in
// the result, not raised (frame_of_rows gives it to pandas), and so is a
// statement without a description (no rows to read), whose rows are not
// fetched; an error of any other step passes as it is, as it passes through
// pandas. Needs the GIL.
fetched_rows fetch_rows(const py::object& sql, const py::object& conn, const py::object& params = py::object());

// read_sql for the package's own lookups (the dictionaries' name searches,
// the methods of a discipline, the table searches): the same frame, with
// less of pandas' machinery around it where the module's `pd` is pandas
// itself and `conn` a DB-API connection: the rows fetched as fetch_rows
// fetches them, then framed by the function read_sql frames them with
// (pandas.io.sql._wrap_result, in every pandas we support). A statement that
// fails or gives no description is handed to pandas, which raises what it
// raises; any other connection, or a `pd` rebound, is read by read_sql.
// Sends the one statement; needs the GIL.
py::object read_lookup(const fetch_module& module, const py::object& sql, const py::object& conn,
                       const py::object& params = py::object());

// True when read_lookup reads `conn` on a cursor (fetch_rows, then
// lookup_frame) rather than through read_sql. Sends nothing.
bool lookups_on_cursor(const fetch_module& module, const py::object& conn);

// The frame read_lookup makes of the rows fetch_rows gave for `sql`: framed
// by pandas' own _wrap_result, or, for a statement that failed or gave no
// description, what pandas raises for it (frame_of_rows). Sends only
// pandas' rollback after a failed execute.
py::object lookup_frame(const fetch_module& module, const py::object& sql, const py::object& conn,
                        const fetched_rows& fetched);

// The frame read_sql_holding (`column` given) or read_sql (`column` null)
// makes of `fetched`, through pandas' own reading of a connection that
// answers with those rows and sends nothing: the frame of the statement, or
// what pandas raises for the error of its execute (after a rollback on
// `conn`, as pandas does).
py::object frame_of_rows(const fetch_module& module, const py::object& sql, const py::object& conn,
                         const fetched_rows& fetched, const char* column);

// Registers the two classes read_sql_holding hands to pandas, in a scope of
// their own that lives as long as the process, so that neither is an
// attribute of the module. Once, when the module is imported.
void register_read_holders();

// While one lives, the package's reads are silenced as read_sql silences
// them. The fetch functions hold one for the whole call (a pybind11 call
// guard): pandas saves and restores the filter list around some of its own
// steps outside the reads too (pandas 1.5 in every sort by several columns),
// and a list saved in one thread while another's read had the filters in
// place must not be restored after the last read took them out.
// Needs the GIL; may release it while waiting for another thread.
class quiet_reads {
 public:
  quiet_reads();
  ~quiet_reads();
  quiet_reads(const quiet_reads&) = delete;
  quiet_reads& operator=(const quiet_reads&) = delete;
};

// The whole day of any date pandas reads, as eight digits YYYYMMDD: what
// pd.to_datetime(value).strftime("%Y%m%d") gives, with the year written in
// four digits also before 1000. pd.to_datetime's and strftime's errors pass
// on.
std::string day_text(const fetch_module& module, const py::object& value);

// The cells of a column as text (str() of each).
std::vector<std::string> column_text(const py::object& frame, const char* column);

// frame.columns = frame.columns.str.lower() / .upper().
void lower_columns(const py::object& frame);
void upper_columns(const py::object& frame);

// `name` ("STATIONID") as the module spells it.
std::string column_name(const fetch_module& module, std::string_view name);

// lower_columns for name_case::lowered; the names stay as read otherwise.
void apply_case(const py::object& frame, const fetch_module& module);

// frame.index.name = frame.index.name.upper() when the name is true.
void upper_index_name(const py::object& frame);

// frame[name] = value for a column that exists once. Written as isetitem
// (pandas 1.5 and later): the item assignment guesses a chained assignment
// from the frame's reference count, which a call from C++ holds one lower
// than the same Python statement.
void set_column(const py::object& frame, const char* name, const py::object& value);

}  // namespace precuro::fetch_common
