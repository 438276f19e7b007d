#include "core/replace_text.h"

#include <gtest/gtest.h>

using precuro::text::replace_all;

TEST(ReplaceAll, EveryOccurrenceWhereItStands) {
  struct row { const char* text; const char* expected; };
  for (const row& r : {row{"NULLALL", "N N"}, row{"1.5 NULLALL", "1.5 N N"},
                       row{"NULLALL 2", "N N 2"}, row{"NULLALLNULLALL", "N NN N"},
                       row{"水位NULLALL水温", "水位N N水温"}}) {
    const auto out = replace_all(r.text, "NULLALL", "N N");
    ASSERT_TRUE(out) << r.text;
    EXPECT_EQ(*out, r.expected);
  }
}

TEST(ReplaceAll, OccurrencesDoNotOverlapAndReplacementIsNotRescanned) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("NULLALL", "NULLALL", "NULLALL NULLALL"), "NULLALL NULLALL");
}

TEST(ReplaceAll, NothingWhenTheWordIsAbsent) {
  EXPECT_FALSE(replace_all("1.0 NULL 2.0", "NULLALL", "x"));
  EXPECT_FALSE(replace_all("NULLAL", "NULLALL", "x"));
  EXPECT_FALSE(replace_all("", "NULLALL", "x"));
  EXPECT_FALSE(replace_all("abc", "", "x"));
}
