// conn_to_Oracle: default.conf to an open Oracle connection, or None.
#include <string>

#include "fetching/fetching.h"
#include "glue/config_errors.h"
#include "glue/interp.h"

namespace precuro::fetching {

using precuro::glue::config_error_to_show;
using precuro::glue::module_attr;
using precuro::glue::raise_config_error;
using precuro::glue::truthy;

namespace {

const char* const kMissingConfig = "数据库配置文件不存在或缺少配置项，请检查并配置 default.conf";
const char* const kConnectError = "连接数据库时发生错误，";

// Credentials go into the URL percent-encoded, so that "@", "/", ":", "%",
// "+" or a space in a password reach the server as written. quote() with no
// safe characters is what SQLAlchemy's unquote() reverses exactly; ordinary
// credentials (letters, digits, "_.-~") come out unchanged.
py::object url_quote(const py::handle& text) {
  return py::module_::import("urllib.parse").attr("quote")(text, py::arg("safe") = "");
}

// Error texts may quote the URL (SQLAlchemy's when it cannot parse one), so
// the password is masked in them as written and as quoted into the URL. An
// empty password hides nothing.
py::object without_password(py::object text, const py::object& password) {
  if (!password || !truthy(password)) return text;
  text = text.attr("replace")(url_quote(password), "***");
  return text.attr("replace")(password, "***");
}

}  // namespace

py::object conn_to_Oracle(py::object db) {
  const char* self = module_name();
  py::object os = module_attr(self, "os");
  py::object config = module_attr(self, "configparser").attr("ConfigParser")();
  py::object home = os.attr("path").attr("expanduser")("~");
  py::object user_conf = os.attr("path").attr("join")(home, ".precu", "default.conf");
  py::list paths;
  paths.append("default.conf");
  paths.append(user_conf);
  py::object files;
  try {
    files = config.attr("read")(paths);
  } catch (py::error_already_set& e) {
    raise_config_error(e, paths);
  }

  auto has_section = [&] {
    const int r = PySequence_Contains(config.ptr(), db.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  if (py::len(config.attr("sections")()) == 0 || !has_section()) {
    py::print(kMissingConfig);
    return py::none();
  }

  py::object password;
  try {
    py::object host = config.attr("get")(db, "HOST");
    py::object port = config.attr("get")(db, "PORT");
    py::object username = config.attr("get")(db, "USERNAME");
    password = config.attr("get")(db, "PASSWORD");
    py::object tnsname = config.attr("get")(db, "TNSNAME");
    py::object db_url = py::str("oracle+cx_oracle://") + url_quote(username) + py::str(":") +
                        url_quote(password) + py::str("@") + host + py::str(":") + port + py::str("/") +
                        tnsname;
    py::object engine = module_attr(self, "create_engine")(db_url, py::arg("echo") = false);
    py::object conn = engine.attr("raw_connection")();
    // Announced only once the server has accepted the log-on.
    py::print(config.attr("get")(db, "HOST") + py::str(" connected..."));
    return conn;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::print(kConnectError, without_password(py::str(config_error_to_show(e, files)), password));
    return py::none();
  }
}

}  // namespace precuro::fetching
