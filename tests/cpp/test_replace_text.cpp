#include "core/replace_text.h"

#include <gtest/gtest.h>

#include <string_view>

#include "core/vocabulary.h"

using precuro::text::replace_all;
using precuro::vocabulary::kEmptyDayWord;

// The word is the empty-day word of the vocabulary, as the fetch modules expand it.
TEST(ReplaceAll, EveryOccurrenceWhereItStands) {
  struct row {
    const char* text;
    const char* expected;
  };
  for (const row& r : {row{"NULLALL", "N N"}, row{"1.5 NULLALL", "1.5 N N"}, row{"NULLALL 2", "N N 2"},
                       row{"1 NULLALL 2", "1 N N 2"}, row{"NULLALLNULLALL", "N NN N"}, row{"xNULLALLy", "xN Ny"},
                       row{"水位NULLALL水温", "水位N N水温"}, row{"NULLAL NULLALL", "NULLAL N N"}}) {
    const auto out = replace_all(r.text, kEmptyDayWord, "N N");
    ASSERT_TRUE(out) << r.text;
    EXPECT_EQ(*out, r.expected);
  }
}

TEST(ReplaceAll, OccurrencesDoNotOverlapAndReplacementIsNotRescanned) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("NULLALL", "NULLALL", "NULLALL NULLALL"), "NULLALL NULLALL");
}

// Nothing to replace: left to the caller, which keeps its text as it is.
TEST(ReplaceAll, NothingWhenTheWordIsAbsent) {
  struct row {
    const char* text;
    std::string_view word;
  };
  for (const row& r :
       {row{"1.0 NULL 2.0", kEmptyDayWord}, row{"NULLAL", kEmptyDayWord}, row{"", kEmptyDayWord},
        row{"NULL", kEmptyDayWord}, row{"nullall", kEmptyDayWord}, row{"1 2 3", kEmptyDayWord}, row{"abc", ""}})
    EXPECT_FALSE(replace_all(r.text, r.word, "x")) << r.text << " / " << r.word;
}
