// An observation request, in three steps both fetch modules take alike:
//
// - the request: the caller's words (labels, dates, names), checked;
// - the plan, made once from a request and a connection: the dictionary and
//   catalogue lookups and the table discovery done; plain data that pickles;
// - the read of a plan over a range of days: the one data statement and the
//   frame built from its rows.
//
// fetching_data is the three in a row, with the public outcome of a refused
// request (refusal.h). A caller with many ranges of one request (the bulk
// road: one chunk a month) plans once and reads each range.
//
// Contracts
// - Every function needs the GIL and calls back into Python (the driver,
//   pandas through the module's `pd`, the module's `tsc` on the pandas
//   road). make_plan sends the lookups and the table search; read_plan and
//   read_range the one data statement (and, with `names`, the catalogue);
//   day_statement and station_of_plan send none. The unpacking releases
//   the GIL and checks for Ctrl-C (day_read.h).
// - make_plan throws `refusal` for a request it refuses; every function
//   raises what the driver and pandas raise, UnknownName for a name that
//   matches nothing, TypeError and ValueError for values of the wrong kind.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "fetch_common/fetch_module.h"
#include "fetch_common/mysql_values.h"

namespace precuro::fetch_common {

namespace py = pybind11;

struct plan {
  dialect written_in = dialect::oracle;  // whose statements the filters are written for
  std::string startdate, enddate;        // the request's days, "YYYYMMDD"
  // The STATIONIDs the name lookup found; none for "全部" (every station).
  std::optional<std::vector<std::string>> stations;
  // The identifiers of the items; none for every item.
  std::optional<std::vector<std::string>> items;
  // The point; none for every point.
  std::optional<std::string> point;
  // How the session of the connection the plan was made on reads the MySQL
  // copy's literals, where the plan has any, so that a read in the same
  // process does not ask again. Neither compared nor pickled: it is the
  // session's, not the request's.
  mysql_escaping escaping = mysql_escaping::not_asked;
  std::vector<std::string> tables;  // in the order they are read
  std::string data_type;            // the sampling label, as given
  bool gzip = false;                // values stored gzip-compressed
  bool split = true;                // one row per sample, not the day texts

  bool operator==(const plan& other) const;
};

// What the request's lookups found beside the plan, for the lines that
// explain a result (result_hints.h): the method codes searched, and whether
// the method name found 417, which the module never searches.
struct request_notes {
  py::object method_ids;
  bool left_out_417 = false;
};

// The words of an observation request as the caller wrote them, in
// fetching_data's order: taken once at the call's edge, checked by
// make_plan.
struct request_words {
  py::object startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag, my_split_lines,
      pointid;

  // Each word but the days into `about` under its parameter's name (a list
  // of items as a copy of it): the request a frame's attrs record beside
  // the days read.
  void record(py::dict& about) const;
};

// The plan of a request. Sends the lookups and the table search
// fetching_data sends, raises what it raises for a wrong argument
// (UnknownName, TypeError, ...), and throws a refusal for a request it
// refuses (a label nobody knows, no table). `function` names the public
// function in the message of a wrong connection.
plan make_plan(const fetch_module& module, const py::object& conn, const request_words& words,
               const char* function = "fetching_data", request_notes* notes = nullptr);

// The one data statement of `p` over the days `day_1` .. `day_2`, reading
// `tables` (the plan's, or a part of them), for the plan's stations or, given
// one, for `station` alone; the item and point literals escaped for `conn`
// as the plan says its server reads them (which may render them through a
// cursor of `conn`, sending nothing).
std::string day_statement(const fetch_module& module, const py::object& conn, const plan& p,
                          const std::vector<std::string>& tables, const std::string& day_1, const std::string& day_2,
                          const std::optional<std::string>& station);

// `station` of a private read: None for the plan's stations, else one
// STATIONID text of the plan's (any identifier when the plan has all);
// TypeError or ValueError otherwise.
std::optional<std::string> station_of_plan(const plan& p, const py::object& station);

// The frame of `p` over the days `day_1` .. `day_2` ("YYYYMMDD"), for the
// plan's stations or, given one, for `station` alone: one statement; with
// `names`, the columns of series_names.h. Its attrs["precuro"] record the
// module, the connection's type, the sampling, the days and `names`. With
// `arrow`, the rows as a record batch instead (read_batch.h), which records
// nothing.
py::object read_plan(const fetch_module& module, const py::object& conn, const plan& p, const std::string& day_1,
                     const std::string& day_2, const std::optional<std::string>& station = std::nullopt,
                     bool names = false, bool arrow = false);

// fetching_data of either module: "fetching data...", the plan, its read
// over the request's days (attrs also record the request's words),
// "data fetched..."; a refusal's lines, then None or sys.exit(1) as the
// module's profile says.
py::object fetching_data(const fetch_module& module, const py::object& conn, const py::object& startdate,
                         const py::object& enddate, const py::object& methodname, const py::object& stationname,
                         const py::object& data_type, const py::object& base_type, const py::object& itemname,
                         const py::object& gzip_flag, const py::object& my_split_lines, const py::object& pointid,
                         const py::object& names);

// The private entry points: _read(conn, plan, startdate, enddate, station,
// *, names, arrow) with the dates checked as fetching_data checks them and
// `station` one STATIONID text of the plan's (any identifier when the plan
// has all).
py::object read_range(const fetch_module& module, const py::object& conn, const plan& p, const py::object& startdate,
                      const py::object& enddate, const py::object& station, const py::object& names,
                      const py::object& arrow);

}  // namespace precuro::fetch_common
