// conn_to_Oracle and conn_to_MySQL: one section of ./default.conf to the
// driver's own connection object.
#include <optional>

#include "dualsource/dualsource.h"
#include "fetch_common/config_errors.h"
#include "fetch_common/logon_bound.h"
#include "fetch_common/oracle_driver.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::dualsource {

using precuro::fetch_common::raise_config_error;
using precuro::glue::truthy;

namespace {

// One section of ./default.conf, and the files read for it (the file, or none).
struct conf_section {
  py::object section;
  py::object files;
  py::object name;         // as the caller gave it
  const char* usual_port;  // of the server the section is for
};

// Only the working directory's file is read, and the lookups are subscripts,
// so a missing file, section or key reaches the caller as the KeyError that
// names it. Values are fetched one statement at a time: the first missing key
// in the order of use is the one reported.
conf_section section_of(const char* parser, const py::object& basetype, const char* usual_port) {
  py::object config = dualsource_module.attr("configparser").attr(parser)();
  const char* const path = "default.conf";
  py::object files;
  try {
    files = config.attr("read")(path);
  } catch (py::error_already_set& e) {
    raise_config_error(e, py::make_tuple(path));
  }
  try {
    return {config[basetype], files, basetype, usual_port};
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
  }
  // Still a KeyError, as callers catch; one that tells where the section was
  // looked for.
  py::object where = py::module_::import("os").attr("path").attr("abspath")(path);
  const py::str message = py::len(files) == 0
                              ? py::str(
                                    "section {!r} not found: no file read ({!r} does not exist or cannot be "
                                    "read)")
                                    .format(basetype, where)
                              : py::str("section {!r} not found in the files read: {!r}").format(basetype, where);
  PyErr_SetObject(PyExc_KeyError, message.ptr());
  throw py::error_already_set();
}

py::object value(const conf_section& conf, const char* key) {
  try {
    return conf.section[key];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) raise_config_error(e, conf.files);
  }
  // Still a KeyError, as callers catch; one that says where to add the key.
  py::list read;
  for (py::handle file : conf.files)
    read.append(py::repr(py::module_::import("os").attr("path").attr("abspath")(file)));
  const std::string example = std::string(key) == "PORT" ? std::string(", e.g. PORT = ") + conf.usual_port : "";
  const py::str message = py::str("key {!r} is missing from section [{}] of {}; add it{}")
                              .format(key, conf.name, py::str(" or ").attr("join")(read), example);
  PyErr_SetObject(PyExc_KeyError, message.ptr());
  throw py::error_already_set();
}

// A key the section may leave out, or set empty, which is the same: None
// then.
py::object optional_value(const conf_section& conf, const char* key) {
  py::object found;
  try {
    found = conf.section.attr("get")(key);
  } catch (py::error_already_set& e) {
    raise_config_error(e, conf.files);
  }
  return truthy(found) ? found : py::none();
}

fetch_common::logon_bound bound_of(const conf_section& conf, const py::object& basetype) {
  return fetch_common::logon_bound_of(optional_value(conf, "TIMEOUT"), basetype);
}

// Whether `e` is the driver's error for a socket that timed out: PyMySQL
// raises its own class from the socket's timeout.
bool socket_timed_out(const py::error_already_set& e) {
  py::object timeout = py::module_::import("socket").attr("timeout");
  for (const char* link : {"__cause__", "__context__"}) {
    py::object inner = glue::attr_or(e.value(), link, py::none());
    if (py::isinstance(inner, timeout)) return true;
  }
  return false;
}

// `e` again, of its class, its text followed by what timed out and which
// key sets the bound.
[[noreturn]] void raise_timed_out(const py::error_already_set& e, const fetch_common::logon_bound& bound) {
  py::tuple args = e.value().attr("args");
  if (args.empty() || !py::isinstance<py::str>(args[args.size() - 1])) {
    glue::add_note(e.value(), bound.timed_out());
    throw e;
  }
  py::list changed(args);
  changed[args.size() - 1] = py::str("{}: {}").format(args[args.size() - 1], bound.timed_out());
  py::object error = py::type::of(e.value())(*changed);
  error.attr("__cause__") = e.value();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

py::object conn_to_Oracle(py::object basetype) {
  py::object orcl = dualsource_module.attr("orcl");
  // Interpolating: a literal "%" is written "%%" in the file.
  const conf_section conf = section_of("ConfigParser", basetype, "1521");
  py::object host = value(conf, "HOST");
  py::object port = value(conf, "PORT");
  // TNSNAME goes where the driver expects a SID; a pluggable database is
  // reached by its service name instead, which a SID lookup does not find.
  py::object service_name = optional_value(conf, "SERVICE_NAME");
  py::object dsn = service_name.is_none() ? orcl.attr("makedsn")(host, port, value(conf, "TNSNAME"))
                                          : orcl.attr("makedsn")(host, port, py::arg("service_name") = service_name);
  py::object user = value(conf, "USERNAME");
  py::object password = value(conf, "PASSWORD");
  const fetch_common::logon_bound bound = bound_of(conf, basetype);
  std::optional<fetch_common::client_mode> mode;
  if (fetch_common::has_client_modes(orcl)) mode.emplace(orcl, optional_value(conf, "ORACLE_CLIENT_LIB"), basetype);
  py::object conn;
  try {
    if (mode) mode->load();
    py::object connect = orcl.attr("connect");
    py::cpp_function log_on([connect, user, password, dsn]() {
      return connect(py::arg("user") = user, py::arg("password") = password, py::arg("dsn") = dsn);
    });
    // The driver's class for a failed log-on, where it has one.
    py::object timed_out =
        glue::attr_or(orcl, "OperationalError", py::module_::import("builtins").attr("TimeoutError"));
    conn = fetch_common::within(bound, log_on, timed_out);
  } catch (py::error_already_set& e) {
    // The driver's own error, so that callers catching its classes still
    // catch it; the note tells which mode failed.
    if (mode && e.matches(PyExc_Exception)) glue::add_note(e.value(), mode->hint());
    throw;
  }
  glue::say(value(conf, "HOST") + py::str(" connected..."));
  return conn;
}

py::object conn_to_MySQL(py::object basetype) {
  // Not interpolating: a password holding "%" is written as it is.
  const conf_section conf = section_of("RawConfigParser", basetype, "3306");
  py::object host = value(conf, "HOST");
  py::object database = value(conf, "TNSNAME");
  py::object user = value(conf, "USERNAME");
  py::object password = value(conf, "PASSWORD");
  py::object port = py::int_(value(conf, "PORT"));
  const fetch_common::logon_bound bound = bound_of(conf, basetype);
  // PyMySQL bounds the TCP connect by connect_timeout and every read, the
  // server's greeting and the authentication included, by read_timeout.
  py::object conn;
  try {
    conn = dualsource_module.attr("pymysql").attr("connect")(
        py::arg("host") = host, py::arg("database") = database, py::arg("user") = user, py::arg("password") = password,
        py::arg("port") = port, py::arg("connect_timeout") = bound.seconds, py::arg("read_timeout") = bound.seconds);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception) && socket_timed_out(e)) raise_timed_out(e, bound);
    throw;
  }
  // The bound is the log-on's: a query may take its time, as before.
  if (glue::has_attr(conn, "_read_timeout")) conn.attr("_read_timeout") = py::none();
  return conn;
}

}  // namespace precuro::dualsource
