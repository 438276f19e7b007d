// Which of the two fetch modules a shared step works for.
//
// Both modules fetch observations and event logs by the same steps; where
// they differ, the difference is one field of the module's `profile`, and
// nowhere else. Every field names the README row that tells callers about
// it. The module also gives its import name, by which the steps reach its
// attributes at call time (`pd`, `sys`, `tsc`, ...).
//
// Contracts
// - The profiles are constants. fetch_module::attr needs the GIL, sends no
//   statement and raises what the lookup of the module's attribute raises.
#pragma once

#include <pybind11/pybind11.h>

#include "glue/import_name.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// The column names a module works with: the Oracle module lower-cases the
// names of every frame it reads; the dual-source module keeps the names as
// the database reports them, which are upper case.
enum class name_case { lowered, as_reported };

// The statements of an observation request: Oracle's, with named binds, or
// those of the MySQL copy, with "%s" parameters and LIKE patterns.
enum class dialect { oracle, mysql };

struct profile {
  // README, precuro.dualsource, how it differs: timeseries_info and
  // fetching_dialog, "column names as the database reports them".
  name_case column_case;
  // README, precuro.dualsource, how it differs: the fetching_data row (the
  // MySQL copy) against precuro.fetching's Oracle statements.
  dialect observations;
  // README, precuro.fetching: "Tables of method 417 ... are never searched";
  // precuro.dualsource's fetching_data row: "searches method 417 like any other".
  bool skips_method_417;
  // README, precuro.dualsource's fetching_data row: "ignores gzip_flag".
  bool reads_gzip;
  // README, precuro.dualsource's fetching_data row: no table "prints `no
  // table name selected!` and ends with status 1"; precuro.fetching returns
  // None (README, messages: `no table name selected!`).
  bool no_table_exits;
  // README, precuro.dualsource's fetching_data row: "`itemname` that is
  // neither text nor a list raises `TypeError`" at once; precuro.fetching
  // raises UnboundLocalError once the tables are found.
  bool itemname_type_error;
  // README, precuro.dualsource's fetching_data row: "any false `pointid`
  // (`""`, `None`) means all points"; precuro.fetching takes only "".
  bool any_false_pointid;
  // README, precuro.dualsource's fetching_dialog row: "also reads tables
  // named with `_DEV_`".
  bool event_log_reads_development;
};

// The two modules side by side.
inline constexpr profile kFetchingProfile{
    .column_case = name_case::lowered,
    .observations = dialect::oracle,
    .skips_method_417 = true,
    .reads_gzip = true,
    .no_table_exits = false,
    .itemname_type_error = false,
    .any_false_pointid = false,
    .event_log_reads_development = false,
};
inline constexpr profile kDualsourceProfile{
    .column_case = name_case::as_reported,
    .observations = dialect::mysql,
    .skips_method_417 = false,
    .reads_gzip = false,
    .no_table_exits = true,
    .itemname_type_error = true,
    .any_false_pointid = true,
    .event_log_reads_development = true,
};

struct fetch_module {
  explicit fetch_module(profile p) : is(p) {}

  // The module's name ("precuro.fetching"), settled by its initialisation.
  glue::import_name name;
  const profile is;

  // The module's attribute `attribute`, looked up now.
  py::object attr(const char* attribute) const { return glue::module_attr(name(), attribute); }
};

}  // namespace precuro::fetch_common
