// The Oracle driver behind both modules' conn_to_Oracle.
//
// cx_Oracle is used wherever it is installed, exactly as it always was. Where
// it is not (it has no wheels for current Pythons and needs the Oracle Client
// libraries), python-oracledb takes its place: same makedsn, connect and
// large objects. python-oracledb talks to the server itself (thin mode,
// Oracle Database 12.1 and later) unless the Oracle Client libraries are
// loaded into the process first (thick mode, older servers too); which of
// the two a process uses is fixed by its first successful connection. Its
// first attempt to load the libraries is also its last: a failed one makes
// every later one fail the same way, whatever folder it names.
//
// Contracts
// - Need the GIL; send no statement. They import and call the driver
//   (cx_Oracle or python-oracledb): import_oracle_driver raises the
//   ImportError of oracledb when neither imports; client_mode::load raises
//   the driver's error for libraries a configured folder fails to load.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetch_common {

namespace py = pybind11;

// cx_Oracle when it can be imported, else oracledb.
py::object import_oracle_driver();

// Whether `driver` is python-oracledb, told by its mode switch, which
// cx_Oracle lacks; a stand-in that offers is_thin_mode counts as well.
bool has_client_modes(const py::handle& driver);

// The mode of one log-on through python-oracledb.
class client_mode {
 public:
  // `lib_dir` is the ORACLE_CLIENT_LIB of the configuration section named
  // `section`; None or an empty text when it is not set.
  client_mode(py::object driver, py::object lib_dir, py::object section);

  // Loads the Oracle Client libraries before the log-on where thick mode is
  // wanted: from lib_dir when one is set (its failure is the log-on's, and
  // propagates), else when a folder on LD_LIBRARY_PATH, or $ORACLE_HOME/lib,
  // holds them, falling back to thin mode should they fail to load. Only
  // then: a blind attempt would, failing, keep a folder set later from
  // being tried. A process that already runs thick keeps the libraries it
  // has loaded; init_oracle_client succeeds once per process.
  void load();

  // Which mode was tried and how to change it, to go with the error of a
  // failed log-on.
  py::str hint() const;

 private:
  enum class libraries { none, unloadable, configured, found, loaded_before };

  py::object driver_;
  py::object lib_dir_;
  py::object section_;
  libraries libraries_ = libraries::none;
  py::object load_error_;  // why found libraries did not load
};

}  // namespace precuro::fetch_common
