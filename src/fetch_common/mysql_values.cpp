/*
 * Produces the bodies of MySQL string literals for one connection. How the session reads literals
 * is settled once and kept in escaping_. A connection whose cursor has mogrify renders each value
 * itself; otherwise ask reads the session's SQL mode and the value is escaped here for that mode.
 * body and settle share that cached answer, so at most one mode statement is sent per object.
 */
#include "fetch_common/mysql_values.h"

#include "core/sql_text.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

namespace {

// The one text of a one-column row, whether the cursor gives rows as
// sequences or as mappings; None when the row is not of that shape.
py::object only_text(const py::object& rows) {
  // Anything other than exactly one row gives None, which ask turns into a TypeError.
  if (!py::isinstance<py::sequence>(rows) || py::len(rows) != 1) return py::none();
  py::object row = rows[py::int_(0)];
  // Mapping rows are reduced to their values, so dict cursors and tuple cursors are read alike.
  if (py::isinstance<py::dict>(row)) row = py::list(row.attr("values")());
  // A str is itself a sequence, so it is rejected here rather than taken as a one-column row.
  if (py::isinstance<py::str>(row) || !py::isinstance<py::sequence>(row) || py::len(row) != 1) return py::none();
  py::object text = row[py::int_(0)];
  // A mode given as bytes or bytearray is decoded as ASCII before the type check.
  if (py::isinstance<py::bytes>(text) || py::isinstance(text, py::type::of(py::bytearray())))
    text = text.attr("decode")("ascii");
  return py::isinstance<py::str>(text) ? text : py::none();
}

}  // namespace

void mysql_literals::ask(const py::object& cursor) {
  // mogrify is preferred and needs no statement: the cursor escapes each value as it would a
  // parameter.
  if (glue::has_attr(cursor, "mogrify")) {
    escaping_ = mysql_escaping::by_cursor;
    return;
  }
  if (!glue::has_attr(cursor, "execute") || !glue::has_attr(cursor, "fetchall"))
    throw py::type_error(
        "the connection's cursors neither render parameters (mogrify) nor run statements (execute, fetchall): "
        "values cannot be escaped for its session");
  cursor.attr("execute")(sql::kMysqlSqlMode);
  const py::object mode = only_text(cursor.attr("fetchall")());
  if (mode.is_none())
    throw py::type_error(
        std::string("the connection's cursors render no parameters (no mogrify), and its session gave no SQL mode "
                    "for ") +
        sql::kMysqlSqlMode + ": values cannot be escaped for it");
  // Whether the mode lets backslashes escape decides between backslash escaping and doubled quotes
  // only.
  escaping_ = sql::mysql_backslash_escapes(mode.cast<std::string>()) ? mysql_escaping::backslashes
                                                                     : mysql_escaping::quotes_only;
}

std::string mysql_literals::body(const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) glue::not_text(value);
  // An escaping already known, whether asked earlier or passed to the constructor, needs no
  // cursor, so no statement is sent.
  if (escaping_ == mysql_escaping::backslashes || escaping_ == mysql_escaping::quotes_only)
    return sql::mysql_escape(value.cast<std::string>(), escaping_ == mysql_escaping::backslashes);

  py::object cursor = conn_.attr("cursor")();
  // Only the first body on a fresh object asks; the answer stays in escaping_ for every later
  // value.
  if (escaping_ == mysql_escaping::not_asked) ask(cursor);
  std::string body;
  if (escaping_ == mysql_escaping::by_cursor) {
    // The statement supplies the quotes; a literal of another shape would not fit between them.
    const std::string literal = cursor.attr("mogrify")("%s", py::make_tuple(value)).cast<std::string>();
    // The rendered parameter must be wrapped in single quotes, since the statement supplies its
    // own quotes around the body.
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'')
      throw py::value_error("the connection renders a str parameter as " + literal + ", not as a quoted literal");
    body = literal.substr(1, literal.size() - 2);
  } else {
    body = sql::mysql_escape(value.cast<std::string>(), escaping_ == mysql_escaping::backslashes);
  }
  cursor.attr("close")();
  return body;
}

void mysql_literals::settle() {
  // Nothing is sent when the escaping is already known.
  if (escaping_ != mysql_escaping::not_asked) return;
  py::object cursor = conn_.attr("cursor")();
  ask(cursor);
  cursor.attr("close")();
}

py::object like_pattern(const py::object& value) { return py::str("%%") + value + py::str("%%"); }

}  // namespace precuro::fetch_common
