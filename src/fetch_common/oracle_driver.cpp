#include "fetch_common/oracle_driver.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "glue/interp.h"

namespace precuro::fetch_common {

using glue::truthy;

namespace {

namespace fs = std::filesystem;

// libclntsh.so, or one of its versioned names, which the driver also tries.
bool holds_client_library(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name == "libclntsh.so" || std::string_view(name).substr(0, 13) == "libclntsh.so.") return true;
  }
  return false;
}

// Where the system's loader, and then python-oracledb itself, look for the
// libraries when no folder is named.
bool client_library_on_search_path() {
  if (const char* paths = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest(paths);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && holds_client_library(fs::path(std::string(folder)))) return true;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  const char* home = std::getenv("ORACLE_HOME");
  return home != nullptr && *home != '\0' && holds_client_library(fs::path(home) / "lib");
}

}  // namespace

py::object import_oracle_driver() {
  try {
    return py::module_::import("cx_Oracle");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return py::module_::import("oracledb");
}

bool has_client_modes(const py::handle& driver) { return glue::has_attr(driver, "is_thin_mode"); }

client_mode::client_mode(py::object driver, py::object lib_dir, py::object section)
    : driver_(std::move(driver)), lib_dir_(std::move(lib_dir)), section_(std::move(section)) {}

void client_mode::load() {
  // After a successful init_oracle_client the process runs thick for good; a
  // second call with other arguments would fail.
  if (!truthy(driver_.attr("is_thin_mode")())) {
    libraries_ = libraries::loaded_before;
    return;
  }
  if (truthy(lib_dir_)) {
    libraries_ = libraries::configured;
    driver_.attr("init_oracle_client")(py::arg("lib_dir") = lib_dir_);
    return;
  }
  libraries_ = libraries::none;
  if (!client_library_on_search_path()) return;
  // A failed attempt leaves python-oracledb free to run thin, and so does
  // one after this process has connected thin already.
  try {
    driver_.attr("init_oracle_client")();
    libraries_ = libraries::found;
  } catch (py::error_already_set& e) {
    if (!e.matches(driver_.attr("Error"))) throw;
    libraries_ = libraries::unloadable;
    load_error_ = py::str(e.value());
  }
}

py::str client_mode::hint() const {
  const py::str section = py::str("[{}]").format(section_);
  if (libraries_ == libraries::none)
    return py::str(
               "python-oracledb tried thin mode, which reaches Oracle Database 12.1 and later. An older server "
               "needs thick mode: install Oracle Instant Client and set ORACLE_CLIENT_LIB in section {} of "
               "default.conf to its folder, or put the folder on LD_LIBRARY_PATH before Python starts.")
        .format(section);
  // Such as a client without the libaio it needs: thin mode hides that.
  if (libraries_ == libraries::unloadable)
    return py::str(
               "python-oracledb tried thin mode, which reaches Oracle Database 12.1 and later, as the Oracle "
               "Client libraries found on LD_LIBRARY_PATH or in ORACLE_HOME failed to load: {}\nAn older server "
               "needs thick mode: once they load, it is used in a new Python process.")
        .format(load_error_);
  py::object where;
  if (libraries_ == libraries::configured)
    where = py::str("of ORACLE_CLIENT_LIB = {!r} in section {}").format(lib_dir_, section);
  else if (libraries_ == libraries::found)
    where = py::str("found on LD_LIBRARY_PATH or in ORACLE_HOME");
  else
    where = py::str("this process had already loaded");
  return py::str(
             "python-oracledb tried thick mode, with the Oracle Client libraries {}; it loads them, or fails to, "
             "once per process. Thin mode needs no client libraries and reaches Oracle Database 12.1 and later: "
             "use it in a new Python process, without ORACLE_CLIENT_LIB in section {} and without the libraries "
             "on LD_LIBRARY_PATH or in ORACLE_HOME.")
      .format(where, section);
}

}  // namespace precuro::fetch_common
