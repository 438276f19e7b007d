#include "core/sql_text.h"

namespace precuro::sql {
namespace {

template <typename Part>
std::string join(const std::vector<std::string>& items, std::string_view separator, Part part) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    part(out, items[i]);
  }
  return out;
}

std::string oracle_window(std::string_view table, std::string_view date_1, std::string_view date_2) {
  std::string s = "SELECT * FROM VUDIVO.";
  s += table;
  s += " WHERE STARTDATE>=TO_DATE('";
  s += date_1;
  s += "','yyyymmdd') AND STARTDATE<TO_DATE('";
  s += date_2;
  s += "','yyyymmdd')+1";
  return s;
}

}  // namespace

std::string oracle_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string station_filter(const std::vector<std::string>& station_ids) {
  return " AND (" +
         join(station_ids, " OR ", [](std::string& out, const std::string& id) { out += "STATIONID=" + id; }) +
         ")";
}

std::string item_filter(const std::vector<std::string>& escaped_item_ids) {
  return " AND (" +
         join(escaped_item_ids, " OR ",
              [](std::string& out, const std::string& id) { out += "ITEMID='" + id + "'"; }) +
         ")";
}

std::string point_filter(std::string_view escaped_pointid) {
  std::string s = " AND (POINTID='";
  s += escaped_pointid;
  s += "')";
  return s;
}

std::string quoted_list(const std::vector<std::string>& escaped_names) {
  return join(escaped_names, ",", [](std::string& out, const std::string& name) { out += "'" + name + "'"; });
}

std::string oracle_day_query(const std::vector<std::string>& tables, std::string_view date_1,
                             std::string_view date_2, std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += oracle_window(table, date_1, date_2);
    out += filters;
  });
}

std::string mysql_day_query(const std::vector<std::string>& tables, std::string_view date_1,
                            std::string_view date_2, std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += "SELECT * FROM VUDIVO.";
    out += table;
    out += " WHERE STARTDATE >= ";
    out += date_1;
    out += " AND STARTDATE <= ";
    out += date_2;
    out += filters;
  });
}

std::string oracle_event_query(const std::vector<std::string>& tables, std::string_view date_1,
                               std::string_view date_2, std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += oracle_window(table, date_1, date_2);
    out += " AND EVTID IN (:evt_id)";
    out += filters;
  });
}

}  // namespace precuro::sql
