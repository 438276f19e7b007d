// conn_to_Oracle: default.conf to an open Oracle connection, or None.
#include <optional>

#include "fetch_common/config_errors.h"
#include "fetch_common/logon_bound.h"
#include "fetch_common/oracle_driver.h"
#include "fetching/fetching.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::fetching {

using precuro::fetch_common::config_error_to_show;
using precuro::fetch_common::raise_config_error;
using precuro::glue::truthy;

namespace {

const char* const kMissingConfig = "数据库配置文件不存在或缺少配置项，请检查并配置 default.conf";
const char* const kConnectError = "连接数据库时发生错误，";

// Error texts may quote the URL, so the password is masked in them as
// written and inside the URL as SQLAlchemy renders it (percent-encoded). As
// written, only where it stands as itself: a short password is often part
// of a longer word or number ("option", a port), which stays as the driver
// or the parser wrote it. An empty password hides nothing.
py::object without_password(py::object text, const py::object& password, const py::object& url) {
  if (!password || !truthy(password)) return text;
  if (url) {
    text = text.attr("replace")(url.attr("render_as_string")(py::arg("hide_password") = false),
                                url.attr("render_as_string")(py::arg("hide_password") = true));
  }
  py::module_ re = py::module_::import("re");
  const py::str alone = py::str("(?<!\\w){}(?!\\w)").format(re.attr("escape")(password));
  return re.attr("sub")(alone, py::str("***"), text);
}

// The value of `key` in section `db`, or None where the section leaves it
// out or sets it empty.
py::object optional_value(const py::object& config, const py::object& db, const char* key) {
  py::object found = config.attr("get")(db, key, py::arg("fallback") = py::none());
  return truthy(found) ? found : py::none();
}

// SQLAlchemy took python-oracledb in with 2.0; the failure of an older one
// names only the plugin it could not load.
bool dialect_missing(const py::error_already_set& e) {
  return e.matches(py::module_::import("sqlalchemy.exc").attr("NoSuchModuleError"));
}

py::str dialect_hint() {
  return py::str(
             "SQLAlchemy {} has no dialect for python-oracledb: install SQLAlchemy 2.0 or later, or cx_Oracle "
             "(pip install \"precuro[cx_oracle]\").")
      .format(py::module_::import("sqlalchemy").attr("__version__"));
}

// The line after the missing-configuration line: which files were looked
// for and read, the sections they hold, and the section meant where one is
// close to `db` (section names are compared as written, case included).
py::str missing_section_hint(const py::object& os, const py::object& config, const py::object& db,
                             const py::list& paths, const py::object& files) {
  py::list read;
  for (py::handle file : files) read.append(py::repr(os.attr("path").attr("abspath")(file)));
  if (py::len(read) == 0) {
    py::list looked;
    for (py::handle path : paths) looked.append(py::repr(os.attr("path").attr("abspath")(path)));
    return py::str(
               "no section [{}]: neither {} exists or can be read; write one with a section [{}] (HOST, PORT, "
               "USERNAME, PASSWORD, TNSNAME)")
        .format(db, py::str(" nor ").attr("join")(looked), db);
  }
  const py::list sections(config.attr("sections")());
  py::object where = py::str(" and ").attr("join")(read);
  if (py::len(sections) == 0) return py::str("no section [{}] in {}, which holds no section").format(db, where);
  py::list folded;
  for (py::handle section : sections) folded.append(section.attr("casefold")());
  py::list close;
  const py::object key = py::str(db).attr("casefold")();
  for (py::handle match : py::module_::import("difflib").attr("get_close_matches")(key, folded, 3, 0.6))
    close.append(py::str("[{}]").format(sections[folded.attr("index")(match)]));
  py::str hint =
      py::str("no section [{}] in {}, whose sections are {}").format(db, where, py::str(", ").attr("join")(sections));
  if (py::len(close) > 0) hint = py::str("{}; did you mean {}?").format(hint, py::str(" or ").attr("join")(close));
  return hint;
}

}  // namespace

py::object conn_to_Oracle(py::object db) {
  py::object os = fetching_module.attr("os");
  py::object config = fetching_module.attr("configparser").attr("ConfigParser")();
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
    glue::say(kMissingConfig);
    glue::say(missing_section_hint(os, config, db, paths, files));
    return py::none();
  }

  py::object password;
  py::object url;
  std::optional<fetch_common::client_mode> mode;
  try {
    py::object host = config.attr("get")(db, "HOST");
    py::object port = config.attr("get")(db, "PORT");
    py::object username = config.attr("get")(db, "USERNAME");
    password = config.attr("get")(db, "PASSWORD");
    // TNSNAME goes where the dialect expects a SID; a pluggable database is
    // reached by its service name instead, which a SID lookup does not find.
    py::object service_name = optional_value(config, db, "SERVICE_NAME");
    py::object tnsname = service_name.is_none() ? config.attr("get")(db, "TNSNAME") : py::none();
    const fetch_common::logon_bound bound = fetch_common::logon_bound_of(optional_value(config, db, "TIMEOUT"), db);
    py::dict query;
    if (!service_name.is_none()) query["service_name"] = service_name;

    py::object driver = fetch_common::import_oracle_driver();
    const bool oracledb = fetch_common::has_client_modes(driver);
    // The URL as parts, so that the credentials reach the driver as written
    // whatever characters they hold.
    url = py::module_::import("sqlalchemy.engine")
              .attr("URL")
              .attr("create")(oracledb ? "oracle+oracledb" : "oracle+cx_oracle", py::arg("username") = username,
                              py::arg("password") = password, py::arg("host") = host, py::arg("port") = port,
                              py::arg("database") = tnsname, py::arg("query") = query);
    if (oracledb) {
      py::object lib_dir = optional_value(config, db, "ORACLE_CLIENT_LIB");
      mode.emplace(driver, lib_dir, db);
      mode->load();
    }
    py::object engine = fetching_module.attr("create_engine")(url, py::arg("echo") = false);
    py::object conn = fetch_common::within(bound, engine.attr("raw_connection"),
                                           py::module_::import("builtins").attr("TimeoutError"));
    // Announced only once the server has accepted the log-on.
    glue::say(config.attr("get")(db, "HOST") + py::str(" connected..."));
    return conn;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object text = without_password(py::str(config_error_to_show(e, files)), password, url);
    if (mode) text = text + py::str("\n") + (dialect_missing(e) ? dialect_hint() : mode->hint());
    glue::say(kConnectError, text);
    return py::none();
  }
}

}  // namespace precuro::fetching
