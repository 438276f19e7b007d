#include "core/packed_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

using namespace precuro::packed;

namespace {

void expect_value(const char* text, double expected) {
  const token t = classify_token(text);
  ASSERT_EQ(t.kind, token_kind::value) << '"' << text << '"';
  EXPECT_EQ(t.value, expected) << '"' << text << '"';
}

void expect_kind(const char* text, token_kind kind) {
  EXPECT_EQ(classify_token(text).kind, kind) << '"' << text << '"';
}

std::deque<std::string> keep;  // stable addresses for the cells

cell text_cell(const std::string& s) {
  keep.push_back(s);
  return {keep.back().data(), keep.back().size()};
}

}  // namespace

TEST(ClassifyToken, ParsesTheFastGrammar) {
  expect_value("1", 1.0);
  expect_value("-2.5", -2.5);
  expect_value("12.345", 12.345);
  expect_value(".5", 0.5);
  expect_value("5.", 5.0);
  expect_value("+1", 1.0);
  expect_value("+.25", 0.25);
  expect_value("1e3", 1000.0);
  expect_value("1.5E-2", 0.015);
  expect_value("00012", 12.0);
  expect_value("9999", 9999.0);
  expect_value("1e-50", 1e-50);
}

TEST(ClassifyToken, LeavesOddSpellingsToTheInterpreter) {
  for (const char* t : {"1_000", "inf", "-inf", "nan", "Infinity", " 1", "1\n", "+-1", "++1", "-",
                        ".", "e5", "1e", "1.2.3", "1-2", "0x10", "abc", "1e400", "1e-400", "Null"})
    expect_kind(t, token_kind::other);
}

TEST(NullMarkers, WholeNinesOnlyNotReadingsThatContainThem) {
  for (const char* t : {"99999", "-99999", "+99999", "99999.", "99999.0", "99999.000"})
    expect_kind(t, token_kind::null_marker);
  // Real readings that happen to contain the digits keep their value.
  expect_value("199999.5", 199999.5);
  expect_value("0.999995", 0.999995);
  expect_value("999990", 999990.0);
  expect_value("99999.5", 99999.5);
  expect_value("099999", 99999.0);
}

TEST(NullMarkers, NullAnywhereAndTheEmptyToken) {
  for (const char* t : {"", "NULL", "null", "xNULLx", "NULLALL", "-null"})
    expect_kind(t, token_kind::null_marker);
  EXPECT_TRUE(is_null_marker(""));
  EXPECT_FALSE(is_null_marker("Null"));
}

TEST(Unpack, SplitsAtEverySingleSpace) {
  const std::vector<cell> cells = {text_cell("1 2 3"), text_cell("1  3 "), text_cell("")};
  const unpacked u = unpack(cells.data(), cells.size(), true);
  ASSERT_EQ(u.row_begin, (std::vector<std::size_t>{0, 3, 7, 8}));
  EXPECT_EQ(u.values[0], 1.0f);
  EXPECT_EQ(u.values[2], 3.0f);
  EXPECT_TRUE(std::isnan(u.values[4]));  // empty token between two spaces
  EXPECT_EQ(u.values[5], 3.0f);
  EXPECT_TRUE(std::isnan(u.values[6]));  // trailing space
  EXPECT_TRUE(std::isnan(u.values[7]));  // empty text: one empty token
  EXPECT_TRUE(u.deferred.empty());
}

TEST(Unpack, CellWithoutTextIsOneMissingSample) {
  const std::vector<cell> cells = {{nullptr, 0}, text_cell("4 5")};
  const unpacked u = unpack(cells.data(), cells.size(), true);
  ASSERT_EQ(u.row_begin, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_TRUE(std::isnan(u.values[0]));
  EXPECT_EQ(u.values[2], 5.0f);
}

TEST(Unpack, DeferredTokensPointAtTheirBytes) {
  const std::vector<cell> cells = {text_cell("1 inf 2"), text_cell("1_0")};
  const unpacked u = unpack(cells.data(), cells.size(), true);
  ASSERT_EQ(u.deferred.size(), 2u);
  EXPECT_EQ(u.deferred[0].sample, 1u);
  EXPECT_EQ(u.deferred[0].row, 0u);
  EXPECT_EQ(u.deferred[0].offset, 2u);
  EXPECT_EQ(u.deferred[0].length, 3u);
  EXPECT_EQ(u.deferred[1].sample, 3u);
  EXPECT_EQ(u.deferred[1].row, 1u);
}

TEST(Unpack, UnsplitCellIsOneTokenWhateverItHolds) {
  const std::vector<cell> cells = {text_cell("1 2"), text_cell("7.5"), text_cell("NULL")};
  const unpacked u = unpack(cells.data(), cells.size(), false);
  ASSERT_EQ(u.values.size(), 3u);
  ASSERT_EQ(u.deferred.size(), 1u);  // "1 2" is for the interpreter to reject
  EXPECT_EQ(u.values[1], 7.5f);
  EXPECT_TRUE(std::isnan(u.values[2]));
}

TEST(Unpack, RoundsTheParsedDoubleToFloat32AndFlagsOverflow) {
  // 16777217 is not a float32; the double rounds to the nearest even float.
  const std::vector<cell> cells = {text_cell("16777217 0.1")};
  unpacked u = unpack(cells.data(), cells.size(), true);
  EXPECT_EQ(u.values[0], 16777216.0f);
  EXPECT_EQ(u.values[1], static_cast<float>(0.1));
  EXPECT_FALSE(u.float32_overflow);
  const std::vector<cell> big = {text_cell("1e300")};
  u = unpack(big.data(), big.size(), true);
  EXPECT_TRUE(std::isinf(u.values[0]));
  EXPECT_TRUE(u.float32_overflow);
}
