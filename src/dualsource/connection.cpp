// conn_to_Oracle and conn_to_MySQL: one section of ./default.conf to the
// driver's own connection object.
#include "dualsource/dualsource.h"
#include "glue/interp.h"

namespace precuro::dualsource {

using precuro::glue::module_attr;

namespace {

// Only the working directory's file is read, and the lookups are subscripts,
// so a missing file, section or key reaches the caller as the KeyError that
// names it. Values are fetched one statement at a time: the first missing key
// in the order of use is the one reported.
py::object section_of(const char* parser, const py::object& basetype) {
  py::object config = module_attr(module_name(), "configparser").attr(parser)();
  config.attr("read")("default.conf");
  return config[basetype];
}

}  // namespace

py::object conn_to_Oracle(py::object basetype) {
  py::object orcl = module_attr(module_name(), "orcl");
  // Interpolating: a literal "%" is written "%%" in the file.
  py::object section = section_of("ConfigParser", basetype);
  py::object host = section["HOST"];
  py::object port = section["PORT"];
  py::object tnsname = section["TNSNAME"];
  py::object dsn = orcl.attr("makedsn")(host, port, tnsname);
  py::object user = section["USERNAME"];
  py::object password = section["PASSWORD"];
  py::object conn = orcl.attr("connect")(py::arg("user") = user, py::arg("password") = password,
                                         py::arg("dsn") = dsn);
  py::print(py::object(section["HOST"]) + py::str(" connected..."));
  return conn;
}

py::object conn_to_MySQL(py::object basetype) {
  // Not interpolating: a password holding "%" is written as it is.
  py::object section = section_of("RawConfigParser", basetype);
  py::object host = section["HOST"];
  py::object database = section["TNSNAME"];
  py::object user = section["USERNAME"];
  py::object password = section["PASSWORD"];
  py::object port = py::int_(py::object(section["PORT"]));
  return module_attr(module_name(), "pymysql")
      .attr("connect")(py::arg("host") = host, py::arg("database") = database, py::arg("user") = user,
                       py::arg("password") = password, py::arg("port") = port);
}

}  // namespace precuro::dualsource
