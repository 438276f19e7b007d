#include "core/sql_text.h"

#include <utility>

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

// Where a dictionary keeps identifiers and names, and the bind that carries
// the name searched for.
struct name_column {
  const char* id;
  const char* table;
  const char* name;
  const char* bind;
};

constexpr std::pair<std::string_view, std::string_view> kDisciplines[] = {
    {"形变", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=2"},
    {"电磁", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=3"},
    {"流体", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4"},
    {"全部", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS"},
};

const name_column& name_column_of(dictionary d) {
  static constexpr name_column kMethods{"METHODID", "QZ_DICT_METHODS", "METHODNAME", "methodname"};
  static constexpr name_column kStations{"STATIONID", "QZ_DICT_STATIONS", "STATIONNAME", "stationname"};
  static constexpr name_column kItems{"ITEMID", "QZ_DICT_ITEMS", "ITEMNAME", "itemname"};
  switch (d) {
    case dictionary::methods: return kMethods;
    case dictionary::stations: return kStations;
    case dictionary::items: break;
  }
  return kItems;
}

}  // namespace

std::optional<std::string_view> discipline_query(std::string_view methodname) noexcept {
  for (const auto& [label, sql] : kDisciplines)
    if (label == methodname) return sql;
  return std::nullopt;
}

std::string oracle_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

bool mysql_backslash_escapes(std::string_view sql_mode) {
  while (true) {
    const std::size_t comma = sql_mode.find(',');
    if (sql_mode.substr(0, comma) == "NO_BACKSLASH_ESCAPES") return false;
    if (comma == std::string_view::npos) return true;
    sql_mode.remove_prefix(comma + 1);
  }
}

std::string mysql_escape(std::string_view text, bool backslash_escapes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!backslash_escapes) {
      out += c;
      if (c == '\'') out += '\'';
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\032': out += "\\Z"; break;
      case '\\':
      case '\'':
      case '"':
        out += '\\';
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string station_filter(const std::vector<std::string>& station_ids) {
  return " AND (" +
         join(station_ids, " OR ", [](std::string& out, const std::string& id) { out += "STATIONID=" + id; }) + ")";
}

std::string item_filter(const std::vector<std::string>& escaped_item_ids) {
  return " AND (" +
         join(escaped_item_ids, " OR ", [](std::string& out, const std::string& id) { out += "ITEMID='" + id + "'"; }) +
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

std::string items_named(const std::vector<std::string>& escaped_names) {
  return "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN (" + quoted_list(escaped_names) + ")";
}

std::string dictionary_names(dictionary d) {
  const name_column& c = name_column_of(d);
  return std::string("SELECT ") + c.id + "," + c.name + " FROM VUDIVO." + c.table;
}

std::string oracle_name_search(dictionary d) {
  const name_column& c = name_column_of(d);
  return std::string("SELECT ") + c.id + " FROM VUDIVO." + c.table + " WHERE " + c.name + " LIKE '%' || :" + c.bind +
         " || '%'";
}

std::string_view name_bind(dictionary d) { return name_column_of(d).bind; }

std::string mysql_name_search(dictionary d) {
  const name_column& c = name_column_of(d);
  return std::string("SELECT ") + c.id + " FROM VUDIVO." + c.table + " WHERE " + c.name + " LIKE %s ";
}

std::string oracle_table_search(const std::vector<std::string_view>& binds) {
  std::string s = "SELECT TABLE_NAME FROM ALL_TABLES WHERE ";
  for (std::size_t i = 0; i < binds.size(); ++i) {
    if (i > 0) s += " AND ";
    s += "TABLE_NAME LIKE '%' || :";
    s += binds[i];
    s += " || '%'";
  }
  return s;
}

std::string oracle_day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                             std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += oracle_window(table, date_1, date_2);
    out += filters;
  });
}

std::string mysql_day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                            std::string_view filters) {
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

std::string oracle_event_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                               std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += oracle_window(table, date_1, date_2);
    out += " AND EVTID IN (:";
    out += kEventBind;
    out += ")";
    out += filters;
  });
}

}  // namespace precuro::sql
