#include "fetch_common/event_log.h"

#include <string>
#include <utility>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetch_common/connection_check.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/refusal.h"
#include "fetch_common/request_hints.h"
#include "glue/interp.h"
#include "glue/times.h"

namespace precuro::fetch_common {
namespace {

// True when `value` is a str equal to "全部". (Named apart from
// observations.cpp's is_all: the folder is compiled as one unit.)
bool means_all(const py::handle& value) {
  std::string text;
  return glue::utf8_of(value, text) && text == vocabulary::kAll;
}

// " AND (ITEMID='a' OR ...)" of item identifiers read from the database, as
// Oracle's literals: they are not the caller's, but a quote in one must not
// end its literal.
std::string oracle_item_filter(const std::vector<std::string>& ids) {
  std::vector<std::string> bodies;
  for (const std::string& id : ids) bodies.push_back(sql::oracle_escape(id));
  return sql::item_filter(bodies);
}

}  // namespace

py::object fetching_dialog(const fetch_module& module, const py::object& conn, const py::object& startdate,
                           const py::object& enddate, const py::object& methodname, const py::object& stationname,
                           const py::object& itemname, const py::object& log_type) {
  // The event logs are Oracle's in both modules.
  constexpr dialect oracle = dialect::oracle;
  check_connection(module, conn, "fetching_dialog", oracle);
  const auto [day_1, day_2] = request_days(module, startdate, enddate);
  const py::object methods = means_all(methodname)
                                 ? all_methods(module, conn)
                                 : ids_by_name(module, conn, oracle, sql::dictionary::methods, methodname);
  std::string where;
  if (!means_all(stationname))
    where = sql::station_filter(ids_named(module, conn, oracle, sql::dictionary::stations, "stationname", stationname));
  if (!means_all(itemname))
    where += oracle_item_filter(ids_named(module, conn, oracle, sql::dictionary::items, "itemname", itemname));

  const py::object method_ids = methods[column_name(module, "METHODID").c_str()];
  const table_codes codes{{sql::kBaseTypeBind, glue::str_of(vocabulary::kEventLogId)}};
  std::vector<std::string> tables = oracle_table_names(module, conn, codes, method_ids);
  if (!module.is.event_log_reads_development) tables = vocabulary::without_development_tables(std::move(tables));
  // Nothing to read is a failure of the script, not a success.
  if (tables.empty())
    return refused_outcome(
        module, refusal(no_table_lines(module, conn, methodname, method_ids), "methodname", true, methodname));

  py::dict params;
  params[sql::kEventBind] = log_type;
  py::object df = read_sql(module, py::str(sql::oracle_event_query(tables, day_1, day_2, where)), conn, params);
  apply_case(df, module);
  glue::nanosecond_columns(df);
  return df;
}

}  // namespace precuro::fetch_common
