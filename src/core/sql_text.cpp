/*
 * Assembles Oracle and MySQL statement text by string concatenation: day, series and event queries
 * put one SELECT per table together with UNION ALL, with date bounds and caller-built filter
 * strings appended to each. Dictionary name lookups take their id, table, name and bind from one
 * name_column per dictionary. Escaping helpers prepare literal text for either server. Predicates
 * test whether identifiers, table names and yyyymmdd days have the expected form.
 */
#include "core/sql_text.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace precuro::sql {
namespace {

// The separator goes only between items, and `part` appends each item's text to the output in
// place, so no temporary string is built per item.
template <typename Part>
std::string join(const std::vector<std::string>& items, std::string_view separator, Part part) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    part(out, items[i]);
  }
  return out;
}

// The upper bound is midnight after date_2, exclusive, so every time of day on date_2 itself is
// selected as well.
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
  // Name of the placeholder without its colon; oracle_name_search writes it after ':' and
  // name_bind returns it.
  const char* bind;
};

// Labels are compared exactly against methodname; the first three select item prefixes whose first
// character is 2, 3 or 4, and the last selects every prefix.
constexpr std::pair<std::string_view, std::string_view> kDisciplines[] = {
    {"形变", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=2"},
    {"电磁", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=3"},
    {"流体", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4"},
    {"全部", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS"},
};

// Any value that is neither methods nor stations falls through to kItems after the switch, so a
// reference to a static is returned in every case.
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

// Exact byte comparison, with no trimming or case folding; an unknown label gives nullopt.
std::optional<std::string_view> discipline_query(std::string_view methodname) noexcept {
  for (const auto& [label, sql] : kDisciplines)
    if (label == methodname) return sql;
  return std::nullopt;
}

// Doubles each single quote, which is how a quote is written inside an SQL string literal: it's
// becomes it''s.
std::string oracle_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Entries are compared whole, so "ANSI,NO_BACKSLASH_ESCAPES" gives false while an empty mode gives
// true; on the last entry find returns npos and substr takes the remaining text.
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
    // With backslash escapes off, a backslash is an ordinary character, so only quotes are
    // doubled, as in oracle_escape.
    if (!backslash_escapes) {
      out += c;
      if (c == '\'') out += '\'';
      continue;
    }
    // NUL, newline, carriage return and byte \032 become two-character escapes, and a backslash
    // goes before backslash and both kinds of quote.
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

// Station ids are appended bare, unquoted, unlike item ids: two ids a and b give " AND
// (STATIONID=a OR STATIONID=b)".
std::string station_filter(const std::vector<std::string>& station_ids) {
  return " AND (" +
         join(station_ids, " OR ", [](std::string& out, const std::string& id) { out += "STATIONID=" + id; }) + ")";
}

std::string item_filter(const std::vector<std::string>& escaped_item_ids) {
  return " AND (" +
         join(escaped_item_ids, " OR ", [](std::string& out, const std::string& id) { out += "ITEMID='" + id + "'"; }) +
         ")";
}

// The point id is put between single quotes as given, so it has to be escaped beforehand.
std::string point_filter(std::string_view escaped_pointid) {
  std::string s = " AND (POINTID='";
  s += escaped_pointid;
  s += "')";
  return s;
}

// Gives only the comma-separated quoted names; callers add the IN parentheses.
std::string quoted_list(const std::vector<std::string>& escaped_names) {
  return join(escaped_names, ",", [](std::string& out, const std::string& name) { out += "'" + name + "'"; });
}

// Longer lists are split into IN lists of at most kMostInListTerms names, joined by OR: with a
// limit of 1000, 2500 names give lists of 1000, 1000 and 500.
std::string items_named(const std::vector<std::string>& escaped_names) {
  const std::string select = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ";
  if (escaped_names.size() <= kMostInListTerms) return select + "ITEMNAME IN (" + quoted_list(escaped_names) + ")";
  std::string s = select + "(";
  for (std::size_t first = 0; first < escaped_names.size(); first += kMostInListTerms) {
    const auto from = escaped_names.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to =
        escaped_names.begin() + static_cast<std::ptrdiff_t>(std::min(escaped_names.size(), first + kMostInListTerms));
    if (first > 0) s += " OR ";
    s += "ITEMNAME IN (" + quoted_list(std::vector<std::string>(from, to)) + ")";
  }
  return s + ")";
}

std::string dictionary_names(dictionary d) {
  const name_column& c = name_column_of(d);
  return std::string("SELECT ") + c.id + "," + c.name + " FROM VUDIVO." + c.table;
}

// The wildcards are concatenated around the bound value in SQL, so the name matches anywhere
// within the column.
std::string oracle_name_search(dictionary d) {
  const name_column& c = name_column_of(d);
  return std::string("SELECT ") + c.id + " FROM VUDIVO." + c.table + " WHERE " + c.name + " LIKE '%' || :" + c.bind +
         " || '%'";
}

std::string_view name_bind(dictionary d) { return name_column_of(d).bind; }

// The %s is left for parameter substitution; unlike the Oracle form, no wildcards are added here.
std::string mysql_name_search(dictionary d) {
  const name_column& c = name_column_of(d);
  return std::string("SELECT ") + c.id + " FROM VUDIVO." + c.table + " WHERE " + c.name + " LIKE %s ";
}

// Every bind has to match, because the terms are joined with AND; bind names are given without a
// colon.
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

// UNION ALL keeps duplicate rows across tables, and each table's SELECT carries the same window
// and filters.
std::string oracle_day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                             std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += oracle_window(table, date_1, date_2);
    out += filters;
  });
}

// Both bounds are inserted verbatim and are inclusive, with no date conversion.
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

namespace {

// "SELECT STATIONID,...,STARTDATE FROM VUDIVO.<table>" and its conditions,
// joined by AND after WHERE; a filter's own leading " AND " dropped when it
// comes first.
std::string series_days(const std::vector<std::string>& tables, std::string_view day_of_row,
                        std::vector<std::string> conditions, std::string_view filters) {
  constexpr std::string_view kAnd = " AND ";
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where += i == 0 ? " WHERE " : kAnd;
    where += conditions[i];
  }
  if (!filters.empty()) {
    // With no conditions, the filter's leading " AND " is turned into " WHERE ": " AND
    // (POINTID='x')" becomes " WHERE (POINTID='x')".
    if (conditions.empty() && filters.substr(0, kAnd.size()) == kAnd) {
      where += " WHERE ";
      where += filters.substr(kAnd.size());
    } else {
      where += filters;
    }
  }
  // Numbers each table's SELECT 0, 1, 2, … in table order, so the grouped rows show which table
  // they came from.
  std::size_t part = 0;
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += "SELECT ";
    out += std::to_string(part++);
    // Counting distinct day expressions counts days rather than rows, because the expression drops
    // the time of day.
    out += " PART,STATIONID,POINTID,ITEMID,MIN(STARTDATE) FIRSTDAY,MAX(STARTDATE) LASTDAY,COUNT(DISTINCT ";
    out += day_of_row;
    out += ") DAYS FROM VUDIVO.";
    out += table;
    out += where;
    out += " GROUP BY STATIONID,POINTID,ITEMID";
  });
}

}  // namespace

// A bound that is left out leaves that side of the range open; with neither bound, only the
// filters restrict the rows.
std::string oracle_series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                               std::optional<std::string_view> date_2, std::string_view filters) {
  std::vector<std::string> conditions;
  if (date_1) conditions.push_back("STARTDATE>=TO_DATE('" + std::string(*date_1) + "','yyyymmdd')");
  if (date_2) conditions.push_back("STARTDATE<TO_DATE('" + std::string(*date_2) + "','yyyymmdd')+1");
  return series_days(tables, "TRUNC(STARTDATE)", std::move(conditions), filters);
}

std::string mysql_series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                              std::optional<std::string_view> date_2, std::string_view filters) {
  std::vector<std::string> conditions;
  if (date_1) conditions.push_back("STARTDATE >= " + std::string(*date_1));
  if (date_2) conditions.push_back("STARTDATE <= " + std::string(*date_2));
  return series_days(tables, "DATE(STARTDATE)", std::move(conditions), filters);
}

std::string oracle_event_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                               std::string_view filters) {
  return join(tables, " UNION ALL ", [&](std::string& out, const std::string& table) {
    out += oracle_window(table, date_1, date_2);
    // A single bind, named by kEventBind, stands for the set of event ids.
    out += " AND EVTID IN (:";
    out += kEventBind;
    out += ")";
    out += filters;
  });
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Non-empty, with ASCII letters and digits only; an underscore or a space rejects the id.
bool is_plain_identifier(std::string_view id) noexcept {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
  return true;
}

bool is_table_name(std::string_view name) noexcept {
  // The first character must be a letter, and there are at most 128 characters, drawn from
  // letters, digits, '_' and '$'.
  if (name.empty() || name.size() > 128 || !is_ascii_letter(name[0])) return false;
  for (char c : name)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '$') return false;
  return true;
}

// Requires exactly eight digits in yyyymmdd order; year_month_day::ok rejects month 00 or 13, day
// 00 and days past the month's end, and accepts day 29 of month 02 only in leap years.
bool is_day(std::string_view day) noexcept {
  if (day.size() != 8) return false;
  int digits[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_ascii_digit(day[i])) return false;
    digits[i] = day[i] - '0';
  }
  const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const auto month = static_cast<unsigned>(digits[4] * 10 + digits[5]);
  const auto d = static_cast<unsigned>(digits[6] * 10 + digits[7]);
  // Year 0000 is rejected here, since ok() would accept it.
  return year >= 1 &&
         std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(d)).ok();
}

}  // namespace precuro::sql
