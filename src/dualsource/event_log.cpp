// fetching_dialog: event-log records of the Oracle database, read over the
// driver's own connection with Oracle statements and named binds.
#include <string>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "dualsource/dualsource.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/request_hints.h"
#include "fetch_common/request_labels.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/times.h"

namespace precuro::dualsource {

// Resolves the method, station and item names to identifiers, finds the event-log tables by the
// DLG code and each method code, then reads whole days from every table with log_type bound as
// evt_id.
py::object fetching_dialog(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                           py::object stationname, py::object itemname, py::object log_type) {
  const auto [date_1, date_2] = fetch_common::request_days(dualsource_module, startdate, enddate);

  // "全部" reads every method; any other text is matched as part of a method name.
  const py::object methods =
      fetch_common::is_all(methodname)
          ? fetch_common::all_methods(dualsource_module, conn)
          : fetch_common::ids_by_name_part(dualsource_module, conn, sql::dictionary::methods, methodname);

  // Left empty for "全部", so appending it adds no condition.
  std::string stations;
  if (!fetch_common::is_all(stationname)) stations = fetch_common::station_filter_by_name(dualsource_module, conn, stationname);

  std::string items;
  if (!fetch_common::is_all(itemname)) items = fetch_common::item_filter_by_name(dualsource_module, conn, itemname);

  // Log tables named with "_DEV_" are read as well: unlike the observation
  // fetch, the event log keeps no such exclusion.
  const py::object method_ids = methods[fetch_common::column_name(dualsource_module, "METHODID").c_str()];
  const fetch_common::table_codes codes{{sql::kBaseTypeBind, glue::str_of(vocabulary::kEventLogId)}};
  const std::vector<std::string> tables = fetch_common::oracle_table_names(dualsource_module, conn, codes, method_ids);
  // With no table, no statement can be built: the hint explains the method before the exit is
  // requested.
  if (tables.empty()) {
    glue::say("no table name selected!");
    fetch_common::hint_unknown_method(dualsource_module, conn, methodname, method_ids);
    glue::request_exit(dualsource_module.name(), 1);
  }

  // Station conditions come before item conditions, both after the date bounds.
  const std::string statement = sql::oracle_event_query(tables, date_1, date_2, stations + items);
  py::dict params;
  params[sql::kEventBind] = log_type;
  py::object df = fetch_common::read_sql(dualsource_module, py::str(statement), conn, params);
  glue::nanosecond_columns(df);
  return df;
}

}  // namespace precuro::dualsource
