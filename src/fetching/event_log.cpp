// fetching_dialog: records of one event type from the event-log tables;
// fetching_dialog_zq, which reads nothing.
#include <string>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetching/fetching.h"
#include "fetching/lookups.h"
#include "glue/frames.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/times.h"

namespace precuro::fetching {

py::object fetching_dialog(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                           py::object stationname, py::object itemname, py::object log_type) {
  const char* self = module_name();
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  const py::object methods = is_all(methodname)
                                 ? glue::all_methods(self, conn, kNames)
                                 : ids_by_name_part(conn, sql::dictionary::methods, methodname);
  const std::string stations = is_all(stationname) ? std::string() : station_clause(conn, stationname);
  const std::string items = is_all(itemname) ? std::string() : item_clause(conn, itemname);

  const glue::table_codes codes{{"base_type_id", glue::str_of(vocabulary::kEventLogId)}};
  const std::vector<std::string> tables = find_tables(conn, codes, methods["methodid"]);
  if (tables.empty()) {
    // Nothing to read is a failure of the script, not a success.
    precuro::glue::say("no table name selected!");
    glue::request_exit(self, 1);
  }

  py::dict params;
  params["evt_id"] = log_type;
  py::object df = glue::read_sql(self, py::str(sql::oracle_event_query(tables, date_1, date_2, stations + items)),
                                 conn, params);
  glue::lower_columns(df);
  glue::nanosecond_columns(df);
  return df;
}

py::object fetching_dialog_zq() { return py::none(); }

}  // namespace precuro::fetching
