// The connection a fetch function is given, checked before its first
// statement.
//
// Contracts
// - Needs the GIL; sends no statement; calls back into Python only to read
//   the connection's attributes (its class's module, an `open` or `closed`
//   flag), whose errors pass as py::error_already_set. Raises TypeError as
//   said below.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// Raises TypeError, before anything is sent, for a `conn` that certainly
// cannot serve `function` of `module`: None (what a failed
// fetching.conn_to_Oracle returns), a closed connection, or a connection
// that certainly speaks the other dialect than `speaks` (nullopt: the
// function's statements run on both). Certain means: a PyMySQL connection
// (MySQL), a python-oracledb or cx_Oracle connection or one of the local
// archive (Oracle), either of them inside SQLAlchemy's pooled connection
// (what fetching.conn_to_Oracle returns). Anything else (engines, other
// wrappers and drivers) passes unchecked. Sends no statement; needs the GIL.
void check_connection(const fetch_module& module, const py::object& conn, const char* function,
                      std::optional<dialect> speaks);

}  // namespace precuro::fetch_common
