/*
 * Builds fetching_dialog by checking the connection as Oracle and turning the method, station and
 * item names into identifiers. It then picks the event-log tables those methods carry and sends
 * one statement over them, with the log type bound. Station and item lookups come before the table
 * lookup, so a name that matches nothing raises first.
 */
#include "fetch_common/event_log.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetch_common/connection_check.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/refusal.h"
#include "fetch_common/request_labels.h"
#include "fetch_common/request_mistakes.h"
#include "fetch_common/sql_dialect.h"
#include "glue/interp.h"
#include "glue/times.h"

namespace precuro::fetch_common {
py::object fetching_dialog(const fetch_module& module, const py::object& conn, const py::object& startdate,
                           const py::object& enddate, const py::object& methodname, const py::object& stationname,
                           const py::object& itemname, const py::object& log_type) {
  // The event logs are Oracle's in both modules.
  check_connection(module, conn, "fetching_dialog", dialect::oracle);
  const auto [day_1, day_2] = request_days(module, startdate, enddate);
  const std::unique_ptr<sql_dialect> sql = sql_dialect_of(dialect::oracle, conn);
  // With "全部" every method is taken; otherwise the name search gives the frame whose METHODID
  // column is read below.
  const py::object methods = is_all(methodname) ? all_methods(module, conn)
                                                : sql->names_containing(module, sql::dictionary::methods, methodname);
  std::string where;
  if (!is_all(stationname))
    where = sql::station_filter(ids_named(module, *sql, sql::dictionary::stations, "stationname", stationname));
  // The item filter is appended to the station filter, so both can narrow the same statement.
  if (!is_all(itemname))
    where += sql->item_filter(ids_named(module, *sql, sql::dictionary::items, "itemname", itemname));

  // The column is looked up in the module's case, as the dictionary frames carry it.
  const py::object method_ids = methods[column_name(module, "METHODID").c_str()];
  std::vector<std::string> tables =
      sql->tables_carrying(module, {std::string(vocabulary::kEventLogId), std::nullopt}, method_ids);
  // Development tables are dropped unless the module's profile says it reads them.
  if (!module.is.event_log_reads_development) tables = vocabulary::without_development_tables(std::move(tables));
  // Nothing to read is a failure of the script, not a success.
  if (tables.empty())
    return refused_outcome(
        module, refusal(no_table_lines(module, conn, methodname, method_ids), "methodname", true, methodname));

  py::dict params;
  params[sql::kEventBind] = log_type;
  // The days and filters are written into the statement text; only the log type travels as a bound
  // parameter.
  py::object df = read_sql(module, py::str(sql::oracle_event_query(tables, day_1, day_2, where)), conn, params);
  apply_case(df, module);
  // Times are turned into nanoseconds after the names are cased, so the returned frame has both.
  glue::nanosecond_columns(df);
  return df;
}

}  // namespace precuro::fetch_common
