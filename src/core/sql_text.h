// Every SQL statement the package sends, in both dialects, with the names of
// its binds: the fixed statements, and those assembled from fixed fragments,
// identifiers read from the dictionary tables and the caller's values.
// Sections: statements that suit both databases, the filters both append,
// Oracle's statements (named binds), the MySQL copy's (one "%s" per value).
//
// Values that end up between single quotes must be escaped by the caller
// for the dialect at hand (oracle_escape; for MySQL the driver's own
// escaping where the connection offers it, else mysql_escape for the
// session's SQL mode). Station identifiers are written unquoted,
// as the database compares them as numbers. All functions allocate the
// returned text and throw only std::bad_alloc, except discipline_query
// and the checks of values read back, which allocate nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace precuro::sql {

// ---- Both databases: statements ---------------------------------------------

// The dictionary tables searched by a part of a name.
enum class dictionary { methods, stations, items };

// The catalogue: stations, observation points, items, in that order.
inline constexpr const char* kCatalogue[] = {
    "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS",
    "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS",
    "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS",
};

// Identifier and name of every entry of dictionary `d`, read only when a
// request named something it does not hold: "SELECT STATIONID,STATIONNAME
// FROM VUDIVO.QZ_DICT_STATIONS".
std::string dictionary_names(dictionary d);

// The series the network lists: which station and point observe which item.
// Read only to explain a request that found no rows.
inline constexpr const char* kStationItems = "SELECT STATIONID,POINTID,ITEMID FROM VUDIVO.QZ_DICT_STATIONITEMS";

// Every method of the methods dictionary.
inline constexpr const char* kAllMethods = "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS";

// Method codes of a discipline: the query of "形变", "电磁", "流体" or "全部",
// or nothing for any other text (a part of a method name). Its one column is
// named kDisciplineColumn.
std::optional<std::string_view> discipline_query(std::string_view methodname) noexcept;
inline constexpr const char* kDisciplineColumn = "SUBSTR(ITEMID,1,3)";

// The identifiers of the items named exactly, names already escaped for the
// dialect: "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('a','b')".
// Oracle takes at most kMostInListTerms terms in one IN list (ORA-01795): a
// longer list is written as IN lists of that many, the last one shorter,
// joined by OR in parentheses: "... WHERE (ITEMNAME IN (...) OR ITEMNAME IN (...))".
inline constexpr std::size_t kMostInListTerms = 1000;
std::string items_named(const std::vector<std::string>& escaped_names);

// "'a','b'": the names of an item list, each already escaped.
std::string quoted_list(const std::vector<std::string>& escaped_names);

// Every method with its name, for the inventory's names.
inline constexpr const char* kMethodNames = "SELECT METHODID,METHODNAME FROM VUDIVO.QZ_DICT_METHODS";

// ---- Both databases: filters appended to the day and event queries ----------

// " AND (STATIONID=a OR STATIONID=b)"; no identifiers give " AND ()".
std::string station_filter(const std::vector<std::string>& station_ids);

// " AND (ITEMID='a' OR ITEMID='b')"; identifiers already escaped.
std::string item_filter(const std::vector<std::string>& escaped_item_ids);

// " AND (POINTID='p')"; the point already escaped.
std::string point_filter(std::string_view escaped_pointid);

// ---- Oracle: named binds ----------------------------------------------------

// Oracle string-literal body: every single quote doubled.
std::string oracle_escape(std::string_view text);

// The identifiers of dictionary `d` whose names contain a value bound as
// name_bind(d), with Oracle's named binds: "SELECT METHODID FROM
// VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'".
std::string oracle_name_search(dictionary d);

// "methodname", "stationname", "itemname".
std::string_view name_bind(dictionary d);

// The binds of the table search: the code of the database kind (or of the
// event logs), of the sampling, and one method code.
inline constexpr const char* kBaseTypeBind = "base_type_id";
inline constexpr const char* kSampleRateBind = "sample_rate_id";
inline constexpr const char* kMethodBind = "methodid";

// The tables of ALL_TABLES whose names carry the value of every bind, in the
// order given: "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%'
// || :<bind> || '%' AND ...". At least one bind.
std::string oracle_table_search(const std::vector<std::string_view>& binds);

// Whole days date_1 .. date_2 (eight digits each) of every table, joined
// with " UNION ALL "; `filters` follow the date bounds in every part.
std::string oracle_day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                             std::string_view filters);

// The days of each series of every table, for the inventory, grouped by
// the database: no day text is read. For each table, its position in
// `tables` as PART: "SELECT <i> PART,STATIONID,POINTID,ITEMID,
// MIN(STARTDATE) FIRSTDAY,MAX(STARTDATE) LASTDAY,COUNT(DISTINCT
// TRUNC(STARTDATE)) DAYS FROM VUDIVO.<table>", then whichever of the
// whole-day bounds is given, then `filters` (" AND (...)", or ""), the first
// condition after WHERE, then " GROUP BY STATIONID,POINTID,ITEMID"; the
// tables joined by " UNION ALL ", so that one round trip serves them all.
std::string oracle_series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                               std::optional<std::string_view> date_2, std::string_view filters);

// Event-log tables: whole days and one event type bound as kEventBind.
inline constexpr const char* kEventBind = "evt_id";
std::string oracle_event_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                               std::string_view filters);

// ---- The MySQL copy: one "%s" per value -------------------------------------

// The name search of oracle_name_search, with one "%s" for the pattern:
// "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE %s ".
std::string mysql_name_search(dictionary d);

// The tables whose names match three patterns, in this order: the database
// kind, the sampling, the method.
inline constexpr const char* kMysqlTableSearch =
    "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s AND "
    "TABLE_NAME LIKE %s ";

// The session's SQL mode, read where the connection cannot escape values
// itself: one row, one text such as "STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES".
inline constexpr const char* kMysqlSqlMode = "SELECT @@SESSION.sql_mode";

// Whether a session in `sql_mode` (comma-separated mode names) reads a
// backslash inside a string literal as an escape: unless NO_BACKSLASH_ESCAPES
// is one of the names.
bool mysql_backslash_escapes(std::string_view sql_mode);

// MySQL string-literal body. With backslash escapes, as the client library
// escapes (NUL, \n, \r, \\, ', ", Ctrl-Z get a backslash); without them a
// backslash is an ordinary character and only single quotes are doubled. All
// the bytes touched are ASCII, so UTF-8 text passes whole.
std::string mysql_escape(std::string_view text, bool backslash_escapes);

// The tables whose names match one pattern, the method's.
inline constexpr const char* kMysqlMethodTableSearch =
    "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s ";

// oracle_series_days for the MySQL copy: the dates as bare numbers, the
// day of a row DATE(STARTDATE).
std::string mysql_series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                              std::optional<std::string_view> date_2, std::string_view filters);

// oracle_day_query for the MySQL copy, with the dates as bare numbers.
std::string mysql_day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                            std::string_view filters);

// ---- Values read back ----------------------------------------------------------
//
// A plan's pickled state carries the identifiers, table names and days its
// statements are written with. Whoever can hand the package a state could
// hand it any text; these tell whether a text that is written into a
// statement outside a literal is of a shape the catalogues give, so that
// anything else is refused before a statement is built on it. None
// allocates or throws.

// An identifier written unquoted (a station's): ASCII letters and digits,
// at least one.
bool is_plain_identifier(std::string_view id) noexcept;

// A table name as the catalogues give the data tables' names and as the
// day queries write them after "VUDIVO.": an ASCII letter, then letters,
// digits, '_' or '$', at most 128 in all.
bool is_table_name(std::string_view name) noexcept;

// Eight digits YYYYMMDD of a day of the calendar, years 1 to 9999.
bool is_day(std::string_view day) noexcept;

}  // namespace precuro::sql
