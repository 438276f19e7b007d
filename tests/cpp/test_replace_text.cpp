#include "core/replace_text.h"

#include <gtest/gtest.h>

#include "core/vocabulary.h"

using precuro::text::replace_all;
using precuro::vocabulary::kEmptyDayWord;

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

// The empty-day word of the vocabulary, as the fetch modules expand it.
TEST(ExpandEmptyDays, EveryOccurrenceWhereItStands) {
  struct row { const char* text; const char* expanded; };
  for (const row& r : {row{"NULLALL", "N N"}, row{"1 NULLALL 2", "1 N N 2"},
                       row{"NULLALLNULLALL", "N NN N"}, row{"xNULLALLy", "xN Ny"},
                       row{"NULLAL NULLALL", "NULLAL N N"}}) {
    const auto out = replace_all(r.text, kEmptyDayWord, "N N");
    ASSERT_TRUE(out) << r.text;
    EXPECT_EQ(*out, r.expanded);
  }
}

TEST(ExpandEmptyDays, TextWithoutTheWordIsLeftToTheCaller) {
  for (const char* text : {"", "NULL", "NULLAL", "nullall", "1 2 3"})
    EXPECT_FALSE(replace_all(text, kEmptyDayWord, "N")) << text;
}
