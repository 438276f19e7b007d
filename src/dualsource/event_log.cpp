// fetching_dialog: event-log records of the Oracle database, read over the
// driver's own connection with Oracle statements and named binds.
#include <string>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "dualsource/dualsource.h"
#include "glue/dictionary.h"
#include "glue/frames.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/times.h"

namespace precuro::dualsource {

namespace {

// Column names stay as the database reports them.
constexpr glue::name_case kNames = glue::name_case::as_reported;

}  // namespace

py::object fetching_dialog(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                           py::object stationname, py::object itemname, py::object log_type) {
  const char* self = module_name();
  const py::str all = glue::str_of(vocabulary::kAll);
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  const py::object methods = methodname.not_equal(all)
                                 ? glue::ids_by_name_part(self, conn, sql::dictionary::methods, methodname, kNames)
                                 : glue::all_methods(self, conn, kNames);

  std::string stations;
  if (stationname.not_equal(all))
    stations = glue::station_filter_of(
        glue::ids_by_name_part(self, conn, sql::dictionary::stations, stationname, kNames), kNames);

  std::string items;
  if (itemname.not_equal(all))
    items = glue::oracle_item_filter_of(glue::ids_by_name_part(self, conn, sql::dictionary::items, itemname, kNames),
                                        kNames);

  // Log tables named with "_DEV_" are read as well: unlike the observation
  // fetch, the event log keeps no such exclusion.
  const glue::table_codes codes{{"base_type_id", glue::str_of(vocabulary::kEventLogId)}};
  const std::vector<std::string> tables = glue::oracle_table_names(self, conn, codes, methods["METHODID"], kNames);
  if (tables.empty()) {
    precuro::glue::say("no table name selected!");
    glue::request_exit(self, 1);
  }

  const std::string statement = sql::oracle_event_query(tables, date_1, date_2, stations + items);
  py::dict params;
  params["evt_id"] = log_type;
  py::object df = glue::read_sql(self, py::str(statement), conn, params);
  glue::nanosecond_columns(df);
  return df;
}

}  // namespace precuro::dualsource
