// fetching_dialog: records of one event type from the event-log tables;
// fetching_dialog_zq, which reads nothing.
#include <string>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "fetch_common/dictionary.h"
#include "fetch_common/frames.h"
#include "fetch_common/request_hints.h"
#include "fetch_common/request_labels.h"
#include "fetching/fetching.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/times.h"

namespace precuro::fetching {

using fetch_common::all_methods;
using fetch_common::hint_unknown_method;
using fetch_common::ids_by_name_part;
using fetch_common::is_all;
using fetch_common::item_filter_by_name;
using fetch_common::apply_case;
using fetch_common::column_name;
using fetch_common::oracle_table_names;
using fetch_common::read_sql;
using fetch_common::request_days;
using fetch_common::station_filter_by_name;
using fetch_common::table_codes;

py::object fetching_dialog(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                           py::object stationname, py::object itemname, py::object log_type) {
  const auto [date_1, date_2] = request_days(fetching_module, startdate, enddate);

  const py::object methods = is_all(methodname)
                                 ? all_methods(fetching_module, conn)
                                 : ids_by_name_part(fetching_module, conn, sql::dictionary::methods, methodname);
  const std::string stations =
      is_all(stationname) ? std::string() : station_filter_by_name(fetching_module, conn, stationname);
  const std::string items = is_all(itemname) ? std::string() : item_filter_by_name(fetching_module, conn, itemname);

  const py::object method_ids = methods[column_name(fetching_module, "METHODID").c_str()];
  const table_codes codes{{sql::kBaseTypeBind, glue::str_of(vocabulary::kEventLogId)}};
  const std::vector<std::string> tables =
      vocabulary::without_development_tables(oracle_table_names(fetching_module, conn, codes, method_ids));
  if (tables.empty()) {
    // Nothing to read is a failure of the script, not a success.
    glue::say("no table name selected!");
    hint_unknown_method(fetching_module, conn, methodname, method_ids);
    glue::request_exit(fetching_module.name(), 1);
  }

  py::dict params;
  params[sql::kEventBind] = log_type;
  py::object df = read_sql(fetching_module, py::str(sql::oracle_event_query(tables, date_1, date_2, stations + items)),
                           conn, params);
  apply_case(df, fetching_module);
  glue::nanosecond_columns(df);
  return df;
}

py::object fetching_dialog_zq() { return py::none(); }

}  // namespace precuro::fetching
