// SQL text of the observation queries, assembled from fixed fragments,
// identifiers read from the dictionary tables and the caller's values.
//
// Values that end up between single quotes must be escaped by the caller
// for the dialect at hand (oracle_escape here; the MySQL driver's own
// escaping in the MySQL module). Station identifiers are written unquoted,
// as the database compares them as numbers. All functions allocate the
// returned text and throw only std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace precuro::sql {

// Oracle string-literal body: every single quote doubled.
std::string oracle_escape(std::string_view text);

// " AND (STATIONID=a OR STATIONID=b)"; no identifiers give " AND ()".
std::string station_filter(const std::vector<std::string>& station_ids);

// " AND (ITEMID='a' OR ITEMID='b')"; identifiers already escaped.
std::string item_filter(const std::vector<std::string>& escaped_item_ids);

// " AND (POINTID='p')"; the point already escaped.
std::string point_filter(std::string_view escaped_pointid);

// "'a','b'": the names of an item list, each already escaped.
std::string quoted_list(const std::vector<std::string>& escaped_names);

// The identifiers of the items named exactly, names already escaped:
// "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('a','b')".
std::string items_named(const std::vector<std::string>& escaped_names);

// The dictionary tables searched by a part of a name.
enum class dictionary { methods, stations, items };

// The identifiers of dictionary `d` whose names contain a value bound as
// name_bind(d), with Oracle's named binds: "SELECT METHODID FROM
// VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'".
std::string oracle_name_search(dictionary d);

// "methodname", "stationname", "itemname".
std::string_view name_bind(dictionary d);

// The same search for the MySQL copy, with one "%s" for the pattern:
// "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE %s ".
std::string mysql_name_search(dictionary d);

// Oracle, the tables of ALL_TABLES whose names carry the value of every bind,
// in the order given: "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME
// LIKE '%' || :<bind> || '%' AND ...". At least one bind.
std::string oracle_table_search(const std::vector<std::string_view>& binds);

// Whole days date_1 .. date_2 (eight digits each) of every table, joined
// with " UNION ALL "; `filters` follow the date bounds in every part.
std::string oracle_day_query(const std::vector<std::string>& tables, std::string_view date_1,
                             std::string_view date_2, std::string_view filters);

// The same for the MySQL copy, with the dates as bare numbers.
std::string mysql_day_query(const std::vector<std::string>& tables, std::string_view date_1,
                            std::string_view date_2, std::string_view filters);

// Event-log tables: whole days and one event type bound as :evt_id.
std::string oracle_event_query(const std::vector<std::string>& tables, std::string_view date_1,
                               std::string_view date_2, std::string_view filters);

}  // namespace precuro::sql
