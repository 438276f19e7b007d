// fetching_dialog: event-log records of the Oracle database, read over the
// driver's own connection with Oracle statements and named binds.
#include <string>
#include <vector>

#include "core/sql_text.h"
#include "core/vocabulary.h"
#include "dualsource/dualsource.h"
#include "dualsource/sql_values.h"
#include "glue/frames.h"
#include "glue/interp.h"

namespace precuro::dualsource {

namespace vocab = precuro::vocabulary;
using glue::read_sql;

namespace {

const char* const kAllMethods = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS";
const char* const kMethodsByName = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'";
const char* const kStationsByName =
    "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'";
const char* const kItemsByName = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'";
const char* const kLogTables =
    "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' AND TABLE_NAME LIKE '%' || "
    ":methodid || '%'";

py::dict binds(const char* name, const py::object& value) {
  py::dict d;
  d[name] = value;
  return d;
}

}  // namespace

py::object fetching_dialog(py::object conn, py::object startdate, py::object enddate, py::object methodname,
                           py::object stationname, py::object itemname, py::object log_type) {
  const char* self = module_name();
  const py::str all = text(vocab::kAll);
  const std::string date_1 = glue::day_text(self, startdate);
  const std::string date_2 = glue::day_text(self, enddate);

  py::object methods = methodname.not_equal(all)
                           ? read_sql(self, py::str(kMethodsByName), conn, binds("methodname", methodname))
                           : read_sql(self, py::str(kAllMethods), conn);

  std::string stations;
  if (stationname.not_equal(all)) {
    py::object found = read_sql(self, py::str(kStationsByName), conn, binds("stationname", stationname));
    stations = sql::station_filter(glue::column_text(found, "STATIONID"));
  }

  std::string items;
  if (itemname.not_equal(all)) {
    py::object found = read_sql(self, py::str(kItemsByName), conn, binds("itemname", itemname));
    std::vector<std::string> ids = glue::column_text(found, "ITEMID");
    for (std::string& id : ids) id = sql::oracle_escape(id);
    items = sql::item_filter(ids);
  }

  // Log tables named with "_DEV_" are read as well: unlike the observation
  // fetch, the event log keeps no such exclusion.
  std::vector<std::string> tables;
  py::object method_ids = methods["METHODID"];
  for (py::handle methodid : method_ids) {
    py::dict params;
    params["base_type_id"] = text(vocab::kEventLogId);
    params["methodid"] = methodid;
    py::object found = read_sql(self, py::str(kLogTables), conn, params);
    for (std::string& name : glue::column_text(found, "TABLE_NAME")) tables.push_back(std::move(name));
  }
  if (tables.empty()) {
    py::print("no table name selected!");
    glue::request_exit(self, 1);
  }

  const std::string statement = sql::oracle_event_query(tables, date_1, date_2, stations + items);
  return read_sql(self, py::str(statement), conn, binds("evt_id", log_type));
}

}  // namespace precuro::dualsource
