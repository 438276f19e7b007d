// The statements of one kind of database, sent on one connection: Oracle's,
// with named binds, or those of the MySQL copy, with "%s" parameters and LIKE
// patterns. One class per kind, chosen once a call (as pandas chooses one
// reader per kind of connection); everything else is written once for both.
//
// Contracts
// - Every function needs the GIL. Those that take the module send one
//   statement a method code (tables_carrying) or one statement
//   (names_containing), read as the package's lookups are (read_lookup);
//   they raise what pandas raises for a statement the database refuses.
// - literal_body may call into the driver (a cursor's mogrify, or the
//   session's SQL mode read once: mysql_values.h) and raises TypeError for
//   a value that is not a str. The statement texts allocate only.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql_text.h"
#include "fetch_common/fetch_module.h"
#include "fetch_common/mysql_values.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The codes a table's name carries besides a method code: the database kind
// (or the event logs), then the sampling; either or both may be left out.
struct table_codes {
  std::optional<std::string> base_type_id, rate_id;
};

class sql_dialect {
 public:
  virtual ~sql_dialect() = default;

  const py::object& conn() const { return conn_; }

  // The identifiers of dictionary `d` whose names contain `name`, as a
  // frame with the column names in the module's case. `name` is bound (or
  // its LIKE pattern passed), never written into the statement.
  virtual py::object names_containing(const fetch_module& module, sql::dictionary d, const py::object& name) = 0;

  // The names of the tables that carry every code of `codes` and one method
  // code of `method_ids`, searched method by method, in that order. A table
  // carrying two of the method codes is listed twice.
  virtual std::vector<std::string> tables_carrying(const fetch_module& module, const table_codes& codes,
                                                   const py::object& method_ids) = 0;

  // The whole days date_1 .. date_2 of every table (sql_text.h's day queries).
  virtual std::string day_query(const std::vector<std::string>& tables, std::string_view date_1,
                                std::string_view date_2, std::string_view filters) const = 0;

  // The days of each series of every table (sql_text.h's series days).
  virtual std::string series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                                  std::optional<std::string_view> date_2, std::string_view filters) const = 0;

  // The body of a string literal holding `value`, as this connection's
  // session reads it.
  virtual std::string literal_body(const py::handle& value) = 0;

  // Asks the session now what the first literal_body would ask, if anything.
  virtual void settle() {}

  // How the session was found to read literals (not_asked for Oracle's).
  virtual mysql_escaping escaping() const { return mysql_escaping::not_asked; }

  // " AND (ITEMID='a' OR ...)" of item identifiers: not the caller's text,
  // but a quote in one must not end its literal.
  std::string item_filter(const std::vector<std::string>& ids);

  // " AND (POINTID='p')".
  std::string point_filter(const std::string& point);

 protected:
  explicit sql_dialect(py::object conn) : conn_(std::move(conn)) {}

 private:
  py::object conn_;
};

// The statements of `kind` on `conn`; for the MySQL copy, `known` says how
// an earlier call found the session of a connection to the same server to
// read literals (not_asked: asked on the first literal).
std::unique_ptr<sql_dialect> sql_dialect_of(dialect kind, const py::object& conn,
                                            mysql_escaping known = mysql_escaping::not_asked);

}  // namespace precuro::fetch_common
