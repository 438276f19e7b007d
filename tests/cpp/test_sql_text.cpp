/*
 * Pins the exact text of the statements sql_text builds for the Oracle and MySQL dialects. These
 * are the fixed dictionary selects, the discipline queries, station, item and point filters, and
 * day, event and series-day queries. They also include name and table searches, which use bind
 * names for Oracle and %s placeholders for MySQL. Escaping for both dialects is covered, and so
 * are the checks that accept identifiers, table names and days. Whole strings are compared, spaces
 * included, so any change of spacing fails here.
 */
#include "core/sql_text.h"

#include <gtest/gtest.h>

#include <iterator>

using namespace precuro::sql;

TEST(FixedStatements, CatalogueAndMethods) {
  EXPECT_STREQ(kCatalogue[0], "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS");
  EXPECT_STREQ(kCatalogue[1], "SELECT STATIONID,POINTID,POINTNAME FROM VUDIVO.QZ_DICT_STATIONPOINTS");
  EXPECT_STREQ(kCatalogue[2], "SELECT ITEMID,ITEMNAME,UNIT FROM VUDIVO.QZ_DICT_ITEMS");
  // The catalogue holds exactly the three statements above, in that order.
  EXPECT_EQ(std::size(kCatalogue), 3u);
  EXPECT_STREQ(kAllMethods, "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS");
}

TEST(FixedStatements, IdentifierAndNameOfEachDictionary) {
  EXPECT_EQ(dictionary_names(dictionary::stations), "SELECT STATIONID,STATIONNAME FROM VUDIVO.QZ_DICT_STATIONS");
  // Unlike kCatalogue[2], the items statement here selects no UNIT.
  EXPECT_EQ(dictionary_names(dictionary::items), "SELECT ITEMID,ITEMNAME FROM VUDIVO.QZ_DICT_ITEMS");
  EXPECT_EQ(dictionary_names(dictionary::methods), "SELECT METHODID,METHODNAME FROM VUDIVO.QZ_DICT_METHODS");
}

TEST(Discipline, FixedQueriesForTheFourLabels) {
  // Each of three labels picks the ITEMID rows whose first digit is 2, 3 or 4. The fourth label
  // has no WHERE. Every query returns the first three characters of ITEMID.
  EXPECT_EQ(discipline_query("形变"),
            "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=2");
  EXPECT_EQ(discipline_query("电磁"),
            "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=3");
  EXPECT_EQ(discipline_query("流体"),
            "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4");
  EXPECT_EQ(discipline_query("全部"), "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS");
  // Any other label gives no query; the result tests false.
  EXPECT_FALSE(discipline_query("水位"));
  // The column the four statements return, as the database names it.
  EXPECT_STREQ(kDisciplineColumn, "SUBSTR(ITEMID,1,3)");
}

TEST(OracleEscape, DoublesEverySingleQuote) {
  EXPECT_EQ(oracle_escape("h"), "h");
  // Only single quotes are doubled. Backslashes and comment dashes pass through unchanged.
  EXPECT_EQ(oracle_escape("') OR ('1'='1"), "'') OR (''1''=''1");
  EXPECT_EQ(oracle_escape("a\\b--"), "a\\b--");
}

TEST(Filters, StationsUnquotedItemsQuoted) {
  // Station ids go in unquoted and item ids and points quoted, each list joined with OR inside one
  // bracket. Each filter starts with " AND ".
  EXPECT_EQ(station_filter({"37005", "37008"}), " AND (STATIONID=37005 OR STATIONID=37008)");
  EXPECT_EQ(station_filter({}), " AND ()");
  EXPECT_EQ(item_filter({"4112"}), " AND (ITEMID='4112')");
  EXPECT_EQ(item_filter({"3211", "3212"}), " AND (ITEMID='3211' OR ITEMID='3212')");
  EXPECT_EQ(point_filter("h"), " AND (POINTID='h')");
  // quoted_list adds quotes but does not escape: the doubled quote in "a''b" stays as given.
  EXPECT_EQ(quoted_list({"水位", "a''b"}), "'水位','a''b'");
}

TEST(DayQuery, OneTableOneStationOneItemAndAPoint) {
  const std::string filters = station_filter({"37005"}) + item_filter({"4112"}) + point_filter("h");
  // The Oracle upper bound is < the last day + 1, so the whole last day is in. The filters are
  // appended as passed.
  EXPECT_EQ(oracle_day_query({"T_DYU_01"}, "20200101", "20200107", filters),
            "SELECT * FROM VUDIVO.T_DYU_01 WHERE STARTDATE>=TO_DATE('20200101','yyyymmdd') AND "
            "STARTDATE<TO_DATE('20200107','yyyymmdd')+1 AND (STATIONID=37005) AND (ITEMID='4112') AND "
            "(POINTID='h')");
}

TEST(DayQuery, TablesJoinedWithUnionAll) {
  // MySQL compares STARTDATE with the unquoted days, inclusive at both ends. Each table repeats
  // its bounds and filters, and the tables are joined by UNION ALL.
  EXPECT_EQ(mysql_day_query({"A", "B"}, "20200101", "20200131", ""),
            "SELECT * FROM VUDIVO.A WHERE STARTDATE >= 20200101 AND STARTDATE <= 20200131 UNION ALL "
            "SELECT * FROM VUDIVO.B WHERE STARTDATE >= 20200101 AND STARTDATE <= 20200131");
  // The event query puts EVTID IN (:evt_id) between the date bounds and the filters.
  EXPECT_EQ(oracle_event_query({"L"}, "20200101", "20200102", " AND (STATIONID=1)"),
            "SELECT * FROM VUDIVO.L WHERE STARTDATE>=TO_DATE('20200101','yyyymmdd') AND "
            "STARTDATE<TO_DATE('20200102','yyyymmdd')+1 AND EVTID IN (:evt_id) AND (STATIONID=1)");
}

TEST(ItemsNamed, EscapedNamesQuotedAndJoinedWithoutSpaces) {
  EXPECT_EQ(items_named({"水位", "水温"}), "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('水位','水温')");
  EXPECT_EQ(items_named({"a''b"}), "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ('a''b')");
  // With no names the list stays empty, as written.
  EXPECT_EQ(items_named({}), "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME IN ()");
}

TEST(NameSearch, OracleBindsTheNameMySqlTakesOnePattern) {
  struct row {
    dictionary d;
    const char* bind;
    const char* oracle;
    const char* mysql;
  };
  for (const row& r :
       {row{dictionary::methods, "methodname",
            "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE '%' || :methodname || '%'",
            "SELECT METHODID FROM VUDIVO.QZ_DICT_METHODS WHERE METHODNAME LIKE %s "},
        row{dictionary::stations, "stationname",
            "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE '%' || :stationname || '%'",
            "SELECT STATIONID FROM VUDIVO.QZ_DICT_STATIONS WHERE STATIONNAME LIKE %s "},
        row{dictionary::items, "itemname",
            "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE '%' || :itemname || '%'",
            "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ITEMNAME LIKE %s "}}) {
    // name_bind is the bind name used in the Oracle search. The MySQL search takes one %s pattern
    // and ends with a space.
    EXPECT_EQ(name_bind(r.d), r.bind);
    EXPECT_EQ(oracle_name_search(r.d), r.oracle);
    EXPECT_EQ(mysql_name_search(r.d), r.mysql);
  }
}

TEST(OracleTableSearch, EveryBindInTheOrderGiven) {
  EXPECT_STREQ(kBaseTypeBind, "base_type_id");
  EXPECT_STREQ(kSampleRateBind, "sample_rate_id");
  EXPECT_STREQ(kMethodBind, "methodid");
  EXPECT_STREQ(kEventBind, "evt_id");
  // Each bind, in the order given, becomes one LIKE '%' || :bind || '%' term, joined with AND.
  EXPECT_EQ(oracle_table_search({"base_type_id", "methodid"}),
            "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' AND "
            "TABLE_NAME LIKE '%' || :methodid || '%'");
  EXPECT_EQ(oracle_table_search({"base_type_id", "sample_rate_id", "methodid"}),
            "SELECT TABLE_NAME FROM ALL_TABLES WHERE TABLE_NAME LIKE '%' || :base_type_id || '%' AND "
            "TABLE_NAME LIKE '%' || :sample_rate_id || '%' AND TABLE_NAME LIKE '%' || :methodid || '%'");
}

TEST(MySqlTableSearch, ThreePatternsAndATrailingSpace) {
  EXPECT_STREQ(kMysqlTableSearch,
               "SELECT TABLE_NAME FROM information_schema.tables WHERE TABLE_NAME LIKE %s AND TABLE_NAME LIKE %s "
               "AND TABLE_NAME LIKE %s ");
}

TEST(MysqlEscape, BackslashesByDefaultOnlyDoubledQuotesWithoutThem) {
  EXPECT_EQ(mysql_escape("h", true), "h");
  // With backslash escapes on, a backslash becomes two and a quote gets a backslash, so x\'
  // becomes x\\\'.
  EXPECT_EQ(mysql_escape("x\\' OR 1=1 -- ", true), "x\\\\\\' OR 1=1 -- ");
  // NUL, newline, CR, 0x1a and the double quote become \0, \n, \r, \Z and \".
  EXPECT_EQ(mysql_escape(std::string_view("a\0b\n\r\x1a\"", 7), true), "a\\0b\\n\\r\\Z\\\"");
  EXPECT_EQ(mysql_escape("水位'", true), "水位\\'");
  // With escapes off, only single quotes are doubled. Backslashes, double quotes and newlines stay
  // as they are.
  EXPECT_EQ(mysql_escape("') OR 1=1 -- ", false), "'') OR 1=1 -- ");
  EXPECT_EQ(mysql_escape("x\\' \"\n", false), "x\\'' \"\n");
  EXPECT_EQ(mysql_escape("", false), "");
}

TEST(MysqlEscape, NoBackslashEscapesOnlyAsAWholeModeName) {
  // An empty mode string means escapes are on. NO_BACKSLASH_ESCAPES turns them off only as a whole
  // comma-separated entry; names that merely contain it do not count.
  EXPECT_TRUE(mysql_backslash_escapes(""));
  EXPECT_TRUE(mysql_backslash_escapes("STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO"));
  EXPECT_FALSE(mysql_backslash_escapes("NO_BACKSLASH_ESCAPES"));
  EXPECT_FALSE(mysql_backslash_escapes("STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,NO_ZERO_DATE"));
  EXPECT_FALSE(mysql_backslash_escapes("ANSI_QUOTES,NO_BACKSLASH_ESCAPES"));
  EXPECT_TRUE(mysql_backslash_escapes("NO_BACKSLASH_ESCAPES_X,X_NO_BACKSLASH_ESCAPES"));
}

TEST(ValuesReadBack, NamesAndDays) {
  // ASCII letters and digits pass. Empty text, spaces, brackets, semicolons, signs, dots and
  // non-ASCII bytes fail.
  for (const char* id : {"37005", "3700a", "A"}) EXPECT_TRUE(is_plain_identifier(id)) << id;
  for (const char* id : {"", "1) OR (1=1", "37 005", "37005;", "-1", "1.5", "\xe9\x83\xaf"})
    EXPECT_FALSE(is_plain_identifier(id)) << id;
  // A table name starts with a letter, continues with letters, digits, _ or $, and has at most 128
  // characters (the check at 460 fails at 129). Lower case passes.
  for (const char* name : {"QZ_411_DYU_01", "Q", "QZ$X", "q_1"}) EXPECT_TRUE(is_table_name(name)) << name;
  EXPECT_TRUE(is_table_name(std::string(128, 'Q')));
  EXPECT_FALSE(is_table_name(std::string(129, 'Q')));
  for (const char* name : {"", "1QZ", "_QZ", "QZ 1", "QZ_1 WHERE 1=1 UNION ALL SELECT * FROM QZ_2", "QZ#1", "QZ-1",
                           "QZ.1", "QZ;", "\"QZ\"", "QZ\xe9"})
    EXPECT_FALSE(is_table_name(name)) << name;
  // A day is exactly eight digits forming a real date from year 0001 to 9999. February 29 passes
  // in 2024 but not in 2023, and month 13, day 32 and day 00 fail.
  for (const char* day : {"20200101", "00010101", "99991231", "20240229"}) EXPECT_TRUE(is_day(day)) << day;
  for (const char* day : {"", "2020010", "202001011", "00000101", "20201301", "20200132", "20230229", "20200100",
                          "2020-01-", "10101", "2020010a", "20200101') OR ('1'='1"})
    EXPECT_FALSE(is_day(day)) << day;
}

// Oracle refuses an IN list of more than 1,000 terms (ORA-01795): a longer
// list of item names is cut into lists of 1,000; a list of up to 1,000 is
// written as it always was.
TEST(ItemsNamed, AtMostOneThousandTermsInOneInList) {
  const auto names = [](std::size_t n) {
    std::vector<std::string> out;
    // Builds the names n0, n1, n2 and so on.
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::to_string(i).insert(0, 1, 'n'));
    return out;
  };
  const auto in_list = [](std::size_t first, std::size_t last) {
    std::string s = "ITEMNAME IN (";
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) s += ',';
      s += "'n";
      s += std::to_string(i);
      s += '\'';
    }
    return s + ")";
  };
  const std::string select = "SELECT ITEMID FROM VUDIVO.QZ_DICT_ITEMS WHERE ";
  EXPECT_EQ(items_named({"水位", "a''b"}), select + "ITEMNAME IN ('水位','a''b')");
  EXPECT_EQ(items_named(names(1)), select + in_list(0, 1));
  EXPECT_EQ(items_named(names(1000)), select + in_list(0, 1000));
  // Past 1000 names, the lists of 1000 are joined by OR inside one bracket. 1001 names give lists
  // of 1000 and 1, and 5000 give five lists.
  EXPECT_EQ(items_named(names(1001)), select + "(" + in_list(0, 1000) + " OR " + in_list(1000, 1001) + ")");
  EXPECT_EQ(items_named(names(2000)), select + "(" + in_list(0, 1000) + " OR " + in_list(1000, 2000) + ")");
  EXPECT_EQ(items_named(names(5000)), select + "(" + in_list(0, 1000) + " OR " + in_list(1000, 2000) + " OR " +
                                          in_list(2000, 3000) + " OR " + in_list(3000, 4000) + " OR " +
                                          in_list(4000, 5000) + ")");
}

TEST(SeriesDays, BoundsFiltersGroupingAndPartsInBothDialects) {
  const std::string one = station_filter({"37005"});
  // PART is the table's index in the list (0, 1, ...), so every result row tells which table it
  // came from.
  const std::string columns = " PART,STATIONID,POINTID,ITEMID,MIN(STARTDATE) FIRSTDAY,MAX(STARTDATE) LASTDAY,";
  // Oracle counts distinct days with TRUNC and MySQL with DATE.
  const std::string oracle = columns + "COUNT(DISTINCT TRUNC(STARTDATE)) DAYS FROM VUDIVO.";
  const std::string mysql = columns + "COUNT(DISTINCT DATE(STARTDATE)) DAYS FROM VUDIVO.";
  const std::string grouped = " GROUP BY STATIONID,POINTID,ITEMID";
  const std::string bounds =
      " WHERE STARTDATE>=TO_DATE('20200101','yyyymmdd') AND STARTDATE<TO_DATE('20200107','yyyymmdd')+1";
  EXPECT_EQ(oracle_series_days({"T_DYU_01", "U_DYU_01"}, "20200101", "20200107", one),
            "SELECT 0" + oracle + "T_DYU_01" + bounds + " AND (STATIONID=37005)" + grouped + " UNION ALL SELECT 1" +
                oracle + "U_DYU_01" + bounds + " AND (STATIONID=37005)" + grouped);
  // A missing lower bound drops its term. With no bounds, the filter's leading AND becomes WHERE.
  // With no bounds and no filter there is no WHERE at all.
  EXPECT_EQ(oracle_series_days({"T"}, std::nullopt, "20200107", ""),
            "SELECT 0" + oracle + "T WHERE STARTDATE<TO_DATE('20200107','yyyymmdd')+1" + grouped);
  EXPECT_EQ(oracle_series_days({"T"}, std::nullopt, std::nullopt, one),
            "SELECT 0" + oracle + "T WHERE (STATIONID=37005)" + grouped);
  EXPECT_EQ(oracle_series_days({"T"}, std::nullopt, std::nullopt, ""), "SELECT 0" + oracle + "T" + grouped);
  EXPECT_EQ(
      mysql_series_days({"T"}, "20200101", "20200107", one),
      "SELECT 0" + mysql + "T WHERE STARTDATE >= 20200101 AND STARTDATE <= 20200107 AND (STATIONID=37005)" + grouped);
  // Only the lower bound is given here, and it is repeated for each table in the UNION ALL.
  EXPECT_EQ(mysql_series_days({"T", "U"}, "20200101", std::nullopt, ""),
            "SELECT 0" + mysql + "T WHERE STARTDATE >= 20200101" + grouped + " UNION ALL SELECT 1" + mysql +
                "U WHERE STARTDATE >= 20200101" + grouped);
}
