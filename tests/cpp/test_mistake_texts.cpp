/*
 * Checks, text for text, the messages built in core/mistake_texts.h. They cover wrong or swapped
 * data_type and base_type labels, names matching no dictionary entry, listed names or items that
 * are left out, dates given as numbers, and reversed ranges. Each expected string pins down
 * wording, quoting, singular versus plural, and where the pointer to timeseries_info(conn)
 * appears.
 */
#include "core/mistake_texts.h"

#include <gtest/gtest.h>

using namespace precuro::hints;
using precuro::sql::dictionary;

namespace {

// A given pairs the value as the message shows it (quoted) with the value itself.
given text(std::string_view shown, std::string_view value) { return {shown, value}; }

}  // namespace

TEST(LabelMistake, NamesTheArgumentTheValueAndTheLabels) {
  struct row {
    label wrong;
    given value;
    given other;
    const char* line;
  };
  // The shown form "None" with no value: the message prints it unquoted and lists the labels.
  const given none{"None", std::nullopt};
  // Each row holds the mistaken argument, its value, the other argument's value and the whole
  // expected line. Which message comes out depends on whether the value is a label of the other
  // argument and whether the other value is one of this argument's labels.
  for (const row& r : {
           row{label::data_type, text("'分钟'", "分钟"), text("'预处理库'", "预处理库"),
               "data_type '分钟' is not one of 秒钟值, 秒值, 分钟值, 分值, 小时值, 整点值, 日均值, 日值"},
           row{label::data_type, none, text("'预处理库'", "预处理库"),
               "data_type None is not one of 秒钟值, 秒值, 分钟值, 分值, 小时值, 整点值, 日均值, 日值"},
           row{label::base_type, text("'预处理'", "预处理"), text("'分钟值'", "分钟值"),
               "base_type '预处理' is not one of 原始库, 预处理库, 产品库"},
           // a label of the other argument, the other argument no label of this one
           row{label::data_type, text("'预处理库'", "预处理库"), text("'预处理库'", "预处理库"),
               "data_type '预处理库' is a base_type label, not one of 秒钟值, 秒值, 分钟值, 分值, 小时值, 整点值, "
               "日均值, 日值"},
           row{label::base_type, text("'分钟值'", "分钟值"), text("'分钟值'", "分钟值"),
               "base_type '分钟值' is a data_type label, not one of 原始库, 预处理库, 产品库"},
           // each a label of the other
           row{label::data_type, text("'预处理库'", "预处理库"), text("'分钟值'", "分钟值"),
               "data_type and base_type are swapped: data_type '预处理库' is a base_type label and base_type "
               "'分钟值' a data_type label; write data_type='分钟值', base_type='预处理库'"},
       })
    EXPECT_EQ(label_mistake(r.wrong, r.value, r.other), r.line);
}

// With suggestions the message ends in "did you mean". Without them, stations and items point to
// timeseries_info(conn) and methods do not.
TEST(UnknownName, SuggestionsOrWhereTheNamesAre) {
  EXPECT_EQ(unknown_name("stationname", "'郯成'", dictionary::stations, {"郯城"}),
            "stationname '郯成' matches no station; did you mean 郯城?");
  EXPECT_EQ(unknown_name("itemname", "'水'", dictionary::items, {"水位", "水温", "水氡"}),
            "itemname '水' matches no item; did you mean 水位, 水温 or 水氡?");
  EXPECT_EQ(unknown_name("stationname", "'Tancheng'", dictionary::stations, {}),
            "stationname 'Tancheng' matches no station; no station name is close to it "
            "(timeseries_info(conn) lists them)");
  EXPECT_EQ(unknown_name("methodname", "'x'", dictionary::methods, {}),
            "methodname 'x' matches no method; no method name is close to it");
}

TEST(NamesLeftOut, OneOrSeveral) {
  // "1 of 2 names matches … is" takes the singular; with 2 of 3 the verbs turn plural.
  EXPECT_EQ(names_left_out("itemname", {"'水 温'"}, 2, dictionary::items, {"水温"}),
            "itemname: 1 of 2 names matches no item and is left out: '水 温'; did you mean 水温?");
  EXPECT_EQ(names_left_out("itemname", {"'a'", "'b'"}, 3, dictionary::items, {}),
            "itemname: 2 of 3 names match no item and are left out: 'a', 'b'; no item name is close to them "
            "(timeseries_info(conn) lists them)");
}

TEST(ItemsOutsideMethod, OneAndSeveral) {
  EXPECT_EQ(items_outside_method("itemname", "'水位'", {"水温 (item 4121, method 412 水温)"}, 2),
            "itemname: 1 of 2 items is of no method methodname '水位' names and is left out: "
            "水温 (item 4121, method 412 水温)");
  EXPECT_EQ(items_outside_method("itemname", "'形变'", {"a (item 1, method 100 x)", "b (item 2, method 200 y)"}, 2),
            "itemname: 2 of 2 items are of no method methodname '形变' names and are left out: "
            "a (item 1, method 100 x), b (item 2, method 200 y)");
}

TEST(Dates, NumberAndReversedRange) {
  // When the third argument holds text, the message quotes it as the date to write. With nullopt
  // it offers '20200101' as an example.
  EXPECT_EQ(number_as_date("startdate", "20200101", "20200101"),
            "startdate 20200101 is a number, which pandas would read as nanoseconds since 1970; write the date "
            "as text: '20200101'");
  EXPECT_EQ(number_as_date("enddate", "5", std::nullopt),
            "enddate 5 is a number, which pandas would read as nanoseconds since 1970; write the date as text, "
            "such as '20200101'");
  // Both dates are shown with dashes, 20200110 as 2020-01-10.
  EXPECT_EQ(reversed_range("20200110", "20200101"),
            "startdate 2020-01-10 is after enddate 2020-01-01: the range holds no day, so the result is empty");
}

TEST(DidYouMean, NamesOneOrSeveralLabelsAndNothingWithoutAny) {
  // One label stands alone, two are joined by "or", and three take commas before a final "or". No
  // labels give the empty string.
  EXPECT_EQ(did_you_mean({"分钟值"}), "did you mean 分钟值?");
  EXPECT_EQ(did_you_mean({"秒钟值", "分钟值"}), "did you mean 秒钟值 or 分钟值?");
  EXPECT_EQ(did_you_mean({"日均值", "日值", "分值"}), "did you mean 日均值, 日值 or 分值?");
  EXPECT_EQ(did_you_mean({}), "");
}

// A value of a million characters is quoted by its first 40 and its size; one
// of up to 100 characters (every name of the network) whole.
TEST(Shortened, LongValuesByTheirStartAndSize) {
  // Counts code points, not bytes: "水位 x" is two Chinese characters, a space and x, so 4.
  EXPECT_EQ(characters(""), 0u);
  EXPECT_EQ(characters("水位 x"), 4u);
  EXPECT_EQ(shortened("'郯城'", true, 2, "characters"), "'郯城'");
  const std::string hundred = "'" + std::string(98, 'x') + "'";
  EXPECT_EQ(shortened(hundred, true, 98, "characters"), hundred);
  const std::string million = "'" + std::string(1000000, 'x') + "'";
  // A quoted value keeps its first 40 characters, then "…", its closing quote and its size.
  EXPECT_EQ(shortened(million, true, 1000000, "characters"), "'" + std::string(40, 'x') + "…' (1000000 characters)");
  // Characters, not bytes: a name in Chinese is cut after 40 of them, whole.
  std::string chinese = "\"";
  // Each 水 is three UTF-8 bytes, so 40 kept characters are 120 bytes, and no character is cut in
  // half.
  for (int i = 0; i < 200; ++i) chinese += "水";
  chinese += "\"";
  std::string kept = "\"";
  for (int i = 0; i < 40; ++i) kept += "水";
  EXPECT_EQ(shortened(chinese, true, 200, "characters"), kept + "…\" (200 characters)");
  std::string list = "[";
  for (int i = 0; i < 50; ++i) list += (i > 0 ? ", '" : "'") + std::to_string(i) + "'";
  list += "]";
  // Unquoted, the cut is also at 40 characters. "['0'," is 5 and each ", 'k'" is 5 more, so "["
  // plus '0' through '7' and the comma make 40, with no closing bracket.
  EXPECT_EQ(shortened(list, false, 50, "items"), "['0', '1', '2', '3', '4', '5', '6', '7',… (50 items)");
}

TEST(NamesLeftOut, AListOfManyIsShortened) {
  std::vector<std::string> missing;
  for (int i = 0; i < 1000; ++i) missing.push_back("'n" + std::to_string(i) + "'");
  // The list is cut at 40 characters, 'n0' (4) plus six ", 'nk'" (6 each), and the unit is
  // "names".
  EXPECT_EQ(names_left_out("itemname", missing, 1001, dictionary::items, {}),
            "itemname: 1000 of 1001 names match no item and are left out: 'n0', 'n1', 'n2', 'n3', 'n4', "
            "'n5', 'n6'… (1000 names); no item name is close to them (timeseries_info(conn) lists them)");
}
