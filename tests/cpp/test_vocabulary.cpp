/*
 * Checks the vocabulary lookups: sampling labels mapped to rate id, step and samples per day,
 * library labels mapped to base type ids, the all-NULL text of a day, and the detection and
 * filtering of table names carrying "_DEV_".
 */
#include "core/vocabulary.h"

#include <gtest/gtest.h>

using namespace precuro::vocabulary;

TEST(Sampling, BothLabelsOfEachRate) {
  struct row {
    const char* label;
    const char* rate;
    int seconds;
    std::size_t samples;
  };
  // Each rate has two labels; samples per day is 86400 divided by the step, e.g. 86400 / 60 =
  // 1440.
  for (const row& r : {row{"秒钟值", "02", 1, 86400}, row{"秒值", "02", 1, 86400}, row{"分钟值", "01", 60, 1440},
                       row{"分值", "01", 60, 1440}, row{"小时值", "60", 3600, 24}, row{"整点值", "60", 3600, 24},
                       row{"日均值", "90", 86400, 1}, row{"日值", "90", 86400, 1}}) {
    const auto s = sampling_for(r.label);
    ASSERT_TRUE(s) << r.label;
    EXPECT_EQ(s->rate_id, r.rate);
    EXPECT_EQ(s->seconds, r.seconds);
    EXPECT_EQ(s->samples_per_day, r.samples);
  }
  // A shortened label or an empty one gives no sampling.
  EXPECT_FALSE(sampling_for("分钟"));
  EXPECT_FALSE(sampling_for(""));
}

TEST(BaseType, ThreeKindsOnly) {
  EXPECT_EQ(base_type_id("原始库"), "DYS");
  EXPECT_EQ(base_type_id("预处理库"), "DYU");
  EXPECT_EQ(base_type_id("产品库"), "CP");
  EXPECT_FALSE(base_type_id("预处理"));
}

TEST(EmptyDay, OneNullPerSampleWithoutTrailingSpace) {
  EXPECT_EQ(empty_day(*sampling_for("日值")), "NULL");
  const std::string hourly = empty_day(*sampling_for("小时值"));
  // 24 "NULL" tokens of four characters plus 23 separating spaces: 24 * 5 - 1 = 119.
  EXPECT_EQ(hourly.size(), 24u * 5 - 1);
  EXPECT_EQ(hourly.substr(0, 10), "NULL NULL ");
  EXPECT_EQ(hourly.back(), 'L');
  // Per-second sampling gives 86400 * 5 - 1 = 431999 characters.
  EXPECT_EQ(empty_day(*sampling_for("秒值")).size(), 431999u);
}

TEST(DevelopmentTable, MarkAnywhereInTheNameIsLeftOut) {
  for (const char* table : {"QZ_411_DEV_DYU_01", "QZ_321_DEV_DLG", "_DEV_", "QZ_411_DYU_01_DEV_"})
    EXPECT_TRUE(is_development_table(table)) << table;
}

TEST(DevelopmentTable, LowerCaseOrPartialMarkIsKept) {
  for (const char* table : {"QZ_411_DYU_01", "QZ_411_dev_DYU_01", "QZ_411_DEV", "DEV_DYU", ""})
    EXPECT_FALSE(is_development_table(table)) << table;
}

TEST(DevelopmentTable, LeftOutOfAListWhichKeepsItsOrder) {
  // Duplicates survive.
  EXPECT_EQ(without_development_tables({"QZ_412_DYU_01", "QZ_411_DEV_DYU_01", "QZ_411_DYU_01", "QZ_411_DYU_01"}),
            (std::vector<std::string>{"QZ_412_DYU_01", "QZ_411_DYU_01", "QZ_411_DYU_01"}));
  EXPECT_TRUE(without_development_tables({"_DEV_"}).empty());
}
