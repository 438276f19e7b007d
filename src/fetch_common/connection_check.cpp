/*
 * Refuses, with a TypeError naming a way to reconnect, a connection a fetch function could not
 * use: None, a closed connection, or one from a driver recognised by its class's module whose
 * dialect differs from the one the function speaks. known classifies the connection, unwrapping a
 * SQLAlchemy pooled connection to its inner driver connection; connect_with builds the reconnect
 * advice from the module's name; check_connection tests None, then unknown, then closed, then
 * dialect. Unrecognised connections pass unchecked.
 */
#include "fetch_common/connection_check.h"

#include <string>
#include <string_view>

#include "glue/interp.h"

namespace precuro::fetch_common {

namespace checked_connection {

// driver is a fixed name used only in messages; closed comes from the connection's own flag where
// the driver has one, else false.
struct known_connection {
  const char* driver;  // as a caller knows it: "PyMySQL", "python-oracledb", ...
  dialect speaks;
  bool closed;
};

// Empty when the type has no __module__ or it is not a str, which then matches no prefix in known.
std::string module_of(const py::handle& value) {
  const py::object name = glue::attr_or(py::type::of(value), "__module__", py::none());
  return PyUnicode_Check(name.ptr()) ? name.cast<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What `conn` certainly is, or nothing.
std::optional<known_connection> known(const py::object& conn) {
  const std::string kind = module_of(conn);
  if (starts_with(kind, "sqlalchemy.pool")) {
    // SQLAlchemy's pooled connection lets go of the driver's when closed.
    if (!glue::has_attr(conn, "dbapi_connection")) return std::nullopt;
    const py::object inner = conn.attr("dbapi_connection");
    // A pooled connection whose driver connection was released counts as closed; its dialect is
    // never compared, since closed is refused first.
    if (inner.is_none()) return known_connection{"SQLAlchemy pooled", dialect::oracle, true};
    std::optional<known_connection> found = known(inner);
    return found;
  }
  if (starts_with(kind, "pymysql"))
    return known_connection{"PyMySQL", dialect::mysql, !glue::truthy(glue::attr_or(conn, "open", py::bool_(true)))};
  if (starts_with(kind, "oracledb")) return known_connection{"python-oracledb", dialect::oracle, false};
  if (starts_with(kind, "cx_Oracle")) return known_connection{"cx_Oracle", dialect::oracle, false};
  if (kind == "precuro.archive")
    return known_connection{"local archive", dialect::oracle,
                            glue::truthy(glue::attr_or(conn, "closed", py::bool_(false)))};
  return std::nullopt;
}

std::string module_name(const fetch_module& module) { return std::string(module.name()); }

// How to get a connection `function` of `module` can use.
std::string connect_with(const fetch_module& module, std::optional<dialect> speaks) {
  const std::string name = module_name(module);
  // Module names ending in fetching speak only Oracle, so the advice ignores speaks there.
  if (name.size() >= 8 && name.compare(name.size() - 8, 8, "fetching") == 0)
    return "connect again with " + name +
           ".conn_to_Oracle(section) (or precuro.archive.connect() for the local archive)";
  // With no dialect required, both ways to connect are offered.
  if (!speaks) return "connect again with " + name + ".conn_to_MySQL(section) or " + name + ".conn_to_Oracle(section)";
  return "connect again with " + name +
         (*speaks == dialect::mysql ? ".conn_to_MySQL(section)" : ".conn_to_Oracle(section)");
}

[[noreturn]] void refuse(const std::string& message) { throw py::type_error(message); }

}  // namespace checked_connection

using namespace checked_connection;

void check_connection(const fetch_module& module, const py::object& conn, const char* function,
                      std::optional<dialect> speaks) {
  const std::string called = module_name(module) + "." + function;
  if (conn.is_none()) {
    const std::string name = module_name(module);
    const bool fetching = name.size() >= 8 && name.compare(name.size() - 8, 8, "fetching") == 0;
    refuse(
        std::string("conn is None, not a connection") +
        (fetching ? ": precuro.fetching.conn_to_Oracle returns None when its log-on fails, and prints why; " : "; ") +
        connect_with(module, speaks));
  }
  const std::optional<known_connection> found = known(conn);
  if (!found) return;
  if (found->closed)
    refuse(std::string("conn is a closed ") + found->driver + " connection; " + connect_with(module, speaks));
  if (!speaks || found->speaks == *speaks) return;
  // fetching_dialog reads event logs, so its MySQL refusal points to the Oracle connection instead
  // of the dualsource module.
  const bool observations = std::string_view(function) != "fetching_dialog";
  if (found->speaks == dialect::mysql)
    refuse(std::string("conn is a ") + found->driver + " connection, to a MySQL database, and " + called +
           " sends Oracle statements: " +
           (observations ? std::string("use precuro.dualsource.fetching_data for the MySQL copy")
                         : "the event logs are read from the Oracle database; connect with " + module_name(module) +
                               ".conn_to_Oracle(section)"));
  // Reached when the connection is not classed MySQL; every recognised driver other than PyMySQL
  // is classed Oracle here.
  refuse(std::string("conn is a ") + found->driver + " connection, to an Oracle database, and " + called +
         " sends MySQL statements to the copy: connect with " + module_name(module) +
         ".conn_to_MySQL(section), or use precuro.fetching." + function + " for the Oracle database");
}

}  // namespace precuro::fetch_common
