// Caller and dictionary values on their way into a MySQL statement.
//
// Contracts
// - Need the GIL. mysql_literals::body may send one statement, the
//   session's SQL mode, on its first value (see below); like_pattern sends
//   none and raises the TypeError of joining a value that is not text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace precuro::fetch_common {

namespace py = pybind11;

// The bodies of MySQL string literals for one call on one connection.
//
// A connection whose cursors render parameters (`mogrify`) escapes each
// value itself, as it would a parameter: PyMySQL follows the session's SQL
// mode. Any other connection is asked its session's SQL mode once, on the
// first value, and the value is escaped for that mode: by default a
// backslash escapes too, so doubling quotes would not be enough, and under
// NO_BACKSLASH_ESCAPES a backslash is an ordinary character that backslash
// escaping would let end the literal early. Nothing is guessed.
//
// body() raises TypeError for anything but a str (as joining it to the
// quote would), TypeError for a connection that cannot tell its SQL mode,
// ValueError for one that renders a str other than as a quoted literal, and
// passes the driver's errors on. Needs the GIL.
// How a connection's session reads the bodies of MySQL string literals, once
// a value was escaped for it: its cursors render them (by_cursor), or the
// session takes backslashes as escapes, or only doubled quotes.
enum class mysql_escaping { not_asked, by_cursor, backslashes, quotes_only };

class mysql_literals {
 public:
  // `known`: how an earlier call on a connection to the same server found
  // its session to read literals (a plan made on one connection and read on
  // another); not_asked to ask on the first value.
  explicit mysql_literals(py::object conn, mysql_escaping known = mysql_escaping::not_asked)
      : conn_(std::move(conn)), escaping_(known) {}
  std::string body(const py::handle& value);
  // Asks now what the first body() would ask, if anything.
  void settle();
  mysql_escaping escaping() const { return escaping_; }

 private:
  void ask(const py::object& cursor);

  py::object conn_;
  mysql_escaping escaping_;
};

// "%%" + value + "%%": the pattern of a LIKE parameter, which matches `value`
// anywhere in the name.
py::object like_pattern(const py::object& value);

}  // namespace precuro::fetch_common
