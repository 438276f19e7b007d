#include "core/packed_text.h"
#include "core/space_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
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

struct read_back {
  std::vector<std::size_t> offsets;
  std::vector<float> values;
  samples_read result;
};

read_back read_in_input_order(const std::vector<cell>& cells, bool split) {
  read_back b;
  b.offsets = sample_offsets(cells.data(), cells.size(), split);
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < cells.size(); ++r)
    rows.insert(rows.end(), b.offsets[r + 1] - b.offsets[r], static_cast<std::uint32_t>(r));
  b.values.resize(rows.size());
  b.result = read_samples(cells.data(), cells.size(), split, rows.data(), rows.size(), b.values.data());
  return b;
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
  for (const char* t : {"1_000", "inf", "-inf", "nan",   "Infinity", " 1",   "1\n", "+-1",   "++1",    "-",
                        ".",     "e5",  "1e",   "1.2.3", "1-2",      "0x10", "abc", "1e400", "1e-400", "Null"})
    expect_kind(t, token_kind::other);
}

TEST(NullMarkers, NinesSentinelsInEverySpellingTheDatabaseWrites) {
  // At least five nines, leading zeros and a sign allowed, a fraction of
  // nines and zeros, white space around (a whole cell of coarse data).
  for (const char* t : {"99999", "-99999", "+99999", "99999.", "99999.0", "99999.000", "999999", "-999999", "-9999999",
                        "99999.9", "99999.99", "99999.90", "099999", "-0099999", " 99999", "99999 ", "\t-99999.0\n"})
    expect_kind(t, token_kind::null_marker);
}

TEST(NullMarkers, ReadingsThatContainNinesKeepTheirValue) {
  expect_value("199999.5", 199999.5);
  expect_value("12.0999999", 12.0999999);
  expect_value("0.999995", 0.999995);
  expect_value("999990", 999990.0);
  expect_value("99999.5", 99999.5);
  expect_value("9999", 9999.0);
  expect_value("9999.9999", 9999.9999);
  expect_value("99999e0", 99999.0);
  expect_value("0.99999", 0.99999);
  // Left to the interpreter, which reads them as numbers or refuses them.
  for (const char* t : {"99999x", "- 99999", "9 9999", "99999.1.0"}) expect_kind(t, token_kind::other);
}

TEST(NullMarkers, NullAnywhereAndTheEmptyToken) {
  for (const char* t : {"", "NULL", "null", "xNULLx", "NULLALL", "-null"}) expect_kind(t, token_kind::null_marker);
  EXPECT_TRUE(is_null_marker(""));
  EXPECT_FALSE(is_null_marker("Null"));
}

TEST(ReadSamples, StopsWhenAskedBetweenChunks) {
  std::string text;
  for (std::size_t k = 0; k < 3 * precuro::core::kSamplesBetweenChecks; ++k) text += k ? " 1.5" : "1.5";
  const std::vector<cell> cells = {text_cell(text)};
  const std::vector<std::size_t> offsets = sample_offsets(cells.data(), 1, true);
  std::vector<std::uint32_t> rows(offsets[1], 0);
  std::vector<float> values(rows.size());
  int asked = 0;
  const precuro::core::stop_check second_time{[](void* n) { return ++*static_cast<int*>(n) == 2; }, &asked};
  EXPECT_THROW(read_samples(cells.data(), 1, true, rows.data(), rows.size(), values.data(), second_time),
               precuro::core::stopped);
  EXPECT_EQ(asked, 2);
  keep.clear();
}

TEST(ReadSamples, SplitsAtEverySingleSpace) {
  const std::vector<cell> cells = {text_cell("1 2 3"), text_cell("1  3 "), text_cell("")};
  const read_back u = read_in_input_order(cells, true);
  ASSERT_EQ(u.offsets, (std::vector<std::size_t>{0, 3, 7, 8}));
  EXPECT_EQ(u.values[0], 1.0f);
  EXPECT_EQ(u.values[2], 3.0f);
  EXPECT_TRUE(std::isnan(u.values[4]));  // empty token between two spaces
  EXPECT_EQ(u.values[5], 3.0f);
  EXPECT_TRUE(std::isnan(u.values[6]));  // trailing space
  EXPECT_TRUE(std::isnan(u.values[7]));  // empty text: one empty token
  EXPECT_TRUE(u.result.deferred.empty());
}

TEST(ReadSamples, CellWithoutTextIsOneMissingSample) {
  const std::vector<cell> cells = {{nullptr, 0}, text_cell("4 5")};
  const read_back u = read_in_input_order(cells, true);
  ASSERT_EQ(u.offsets, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_TRUE(std::isnan(u.values[0]));
  EXPECT_EQ(u.values[2], 5.0f);
}

TEST(ReadSamples, FirstDeferredTokenIsTheFirstInTimeNotInRowOrder) {
  // Two series interleaved by time; deferred tokens are named by output
  // position, so the first one is the first in time, as after a sort.
  const std::vector<cell> cells = {text_cell("1 x 3"), text_cell("10 y")};
  const std::vector<std::uint32_t> rows = {1, 0, 1, 0, 0};
  std::vector<float> out(rows.size());
  const samples_read r = read_samples(cells.data(), cells.size(), true, rows.data(), rows.size(), out.data());
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[4], 3.0f);
  ASSERT_EQ(r.deferred.size(), 2u);
  EXPECT_EQ(r.deferred[0].sample, 2u);  // "y"
  EXPECT_EQ(r.deferred[0].row, 1u);
  EXPECT_EQ(r.deferred[0].offset, 3u);
  EXPECT_EQ(r.deferred[1].sample, 3u);  // "x"
  EXPECT_EQ(r.deferred[1].row, 0u);
  EXPECT_EQ(r.deferred[1].offset, 2u);
  EXPECT_EQ(r.deferred[1].length, 1u);
}

TEST(ReadSamples, UnsplitCellIsOneTokenWhateverItHolds) {
  const std::vector<cell> cells = {text_cell("1 2"), text_cell("7.5"), text_cell("NULL")};
  const read_back u = read_in_input_order(cells, false);
  ASSERT_EQ(u.values.size(), 3u);
  ASSERT_EQ(u.result.deferred.size(), 1u);  // "1 2" is for the interpreter to reject
  EXPECT_EQ(u.values[1], 7.5f);
  EXPECT_TRUE(std::isnan(u.values[2]));
}

TEST(ReadSamples, RoundsTheParsedDoubleToFloat32AndFlagsOverflow) {
  // 16777217 is not a float32; the double rounds to the nearest even float.
  const read_back u = read_in_input_order({text_cell("16777217 0.1")}, true);
  EXPECT_EQ(u.values[0], 16777216.0f);
  EXPECT_EQ(u.values[1], static_cast<float>(0.1));
  EXPECT_TRUE(u.result.float32_overflow.empty());
  const read_back big = read_in_input_order({text_cell("1e300 1 -1e39")}, true);
  EXPECT_TRUE(std::isinf(big.values[0]));
  EXPECT_TRUE(std::isinf(big.values[2]));
  EXPECT_EQ(big.result.float32_overflow, (std::vector<double>{1e300, -1e39}));
}

TEST(ClassifyToken, ShortDecimalsReadExactlyAsFromCharsReadsThem) {
  // Plain decimals take a quicker road than from_chars; a double rounded
  // differently would still hide behind float32 now and then, so compare
  // doubles, on digit strings long enough to leave the quick road too.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200000; ++round) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    const std::size_t digits = 1 + rng() % 19;
    const std::size_t point = rng() % (digits + 2);  // digits + 1: no point
    for (std::size_t i = 0; i < digits; ++i) {
      if (i == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    if (point == digits) text += '.';
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    if (is_nines_marker(text)) continue;
    // Alone, and in a row with more bytes after it, where eight bytes are
    // read at a time.
    const token t = classify_token(text);
    ASSERT_EQ(t.kind, token_kind::value) << text;
    ASSERT_EQ(std::memcmp(&t.value, &expected, sizeof expected), 0) << text;
    const std::string row = text + " 1234567.1234567 7";
    double got = 0.0;
    ASSERT_EQ(read_number(row.data(), row.data() + row.size(), got), row.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&got, &expected, sizeof expected), 0) << text;
  }
}

TEST(ReadNumber, StopsAtTheSpaceOrLeavesTheTokenToTheGrammar) {
  const std::string row = "12.5 x";
  double d = 0.0;
  EXPECT_EQ(read_number(row.data(), row.data() + row.size(), d), row.data() + 4);
  EXPECT_EQ(d, 12.5);
  // Tokens that continue past the number, in a row long enough for the
  // eight-byte reads and in a short one.
  for (const char* tok : {"12.5x", "1.2.3", "12e", "1234567890123.5", "99999.00", ".", "-.", "+-1"}) {
    for (const std::string& tail : {std::string(" 000000000000000000"), std::string()}) {
      const std::string text = tok + tail;
      EXPECT_EQ(read_number(text.data(), text.data() + text.size(), d) == nullptr,
                classify_token(tok).kind != token_kind::value)
          << '"' << text << '"';
    }
  }
}

TEST(ReadSamples, ReadsEveryTokenAsClassifyTokenDoes) {
  // The row scanner reads numbers up to the next space instead of cutting
  // the token first; kinds, values and deferred byte ranges must not change.
  const std::vector<std::string> pieces = {"0",
                                           "1",
                                           "7",
                                           "9",
                                           "99999",
                                           ".",
                                           "-",
                                           "+",
                                           "e",
                                           "E",
                                           "5",
                                           "00",
                                           "123456789012345678901",
                                           "NULL",
                                           "x",
                                           "inf",
                                           "nan",
                                           "_",
                                           "\t",
                                           "/",
                                           ":",
                                           "3.4028235677973366e38",
                                           "1e-7",
                                           "0.1"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> tokens(1 + rng() % 4);
    for (std::string& t : tokens)
      for (std::size_t k = rng() % 5; k > 0; --k) t += pieces[rng() % pieces.size()];
    std::string text;
    for (std::size_t i = 0; i < tokens.size(); ++i) text += (i ? " " : "") + tokens[i];

    const read_back b = read_in_input_order({text_cell(text)}, true);
    const std::vector<float>& values = b.values;
    const std::vector<deferred_token>& deferred_tokens = b.result.deferred;
    ASSERT_EQ(values.size(), tokens.size()) << text;
    std::size_t deferred = 0, offset = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const token t = classify_token(tokens[i]);
      if (t.kind == token_kind::value) {
        const float f = to_float32(t.value);
        ASSERT_EQ(std::memcmp(&values[i], &f, sizeof f), 0) << '"' << tokens[i] << '"';
      } else {
        ASSERT_TRUE(std::isnan(values[i])) << '"' << tokens[i] << '"';
      }
      if (t.kind == token_kind::other) {
        ASSERT_LT(deferred, deferred_tokens.size()) << '"' << tokens[i] << '"';
        EXPECT_EQ(deferred_tokens[deferred].sample, i);
        EXPECT_EQ(deferred_tokens[deferred].offset, offset);
        EXPECT_EQ(deferred_tokens[deferred].length, tokens[i].size());
        ++deferred;
      }
      offset += tokens[i].size() + 1;
    }
    ASSERT_EQ(deferred, deferred_tokens.size()) << text;
    keep.clear();
  }
}

TEST(SpaceMask, FindsEverySpaceOnAnyMachine) {
  std::mt19937 rng(3);
  char block[64];
  for (int round = 0; round < 20000; ++round) {
    // Spaces, bytes one above a space and bytes with the high bit set are
    // where a word-wise zero test can carry into its neighbour.
    for (char& c : block) {
      const unsigned pick = rng() % 4;
      c = static_cast<char>(pick == 0 ? ' ' : pick == 1 ? '!' : pick == 2 ? 0xA0 : rng() % 256);
    }
    std::uint64_t expected = 0;
    for (int i = 0; i < 64; ++i)
      if (block[i] == ' ') expected |= std::uint64_t{1} << i;
    ASSERT_EQ(space_mask_portable(block), expected);
    ASSERT_EQ(space_mask(block), expected);
  }
}

TEST(ByteMask, FindsEveryByteAskedForOnAnyMachine) {
  // The bytes the day count seeks, their neighbours, their other case and
  // bytes with the high bit set, where a word-wise zero test could carry.
  const char pool[] = {' ', '!', 'n', 'N', 'o', 'O', '9', '8', ':', '\x0E', '\x2E', '\xEE', '\xB9', '\xA0'};
  std::mt19937 rng(5);
  char block[64];
  for (int round = 0; round < 20000; ++round) {
    for (char& c : block) c = rng() % 5 == 0 ? static_cast<char>(rng() % 256) : pool[rng() % sizeof pool];
    for (const auto& [byte, fold] : {std::pair<char, unsigned char>{'9', 0}, {'n', 0x20}, {' ', 0}}) {
      std::uint64_t expected = 0;
      for (int i = 0; i < 64; ++i)
        if (static_cast<char>(block[i] | static_cast<char>(fold)) == byte) expected |= std::uint64_t{1} << i;
      ASSERT_EQ(byte_mask_portable(block, byte, fold), expected) << byte;
      ASSERT_EQ(byte_mask(block, byte, fold), expected) << byte;
    }
  }
}

TEST(ReadSamples, EveryOrderOfRowsReadsEveryTokenAsClassifyTokenDoes) {
  // Rows read a row at a time when they take turns (one series alone,
  // level series) and sample by sample otherwise; each sample must hold what
  // its own token classifies as, wherever it falls: at a 64-byte boundary,
  // at the end of a row, in a word of its own or beyond.
  const std::vector<std::string> shapes = {
      "1",        "-7",      "12.5",     "1012.345",  "987.123",  "-987.123",  "99999", "-99999",   "99999.0",
      "99998.99", "0099999", "12345678", "1234567.8", "-1234567", "123456789", "1.2.3", ".",        "-",
      "5.",       ".5",      "-.5",      "+5",        "1e3",      "NULL",      "xNULL", "",         "x",
      "0.000",    "-0.000",  "00000001", "1234.5678", "-0",       "3.4e39",    "9.9",   "12345.67", "1_0"};
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t nrows = 1 + rng() % 5;
    std::vector<std::vector<std::string>> tokens(nrows);
    std::vector<cell> cells;
    std::vector<std::size_t> row_offset;
    for (std::vector<std::string>& row : tokens) {
      row.resize(1 + rng() % 40);
      for (std::string& t : row) t = shapes[rng() % shapes.size()];
      std::string text;
      for (std::size_t i = 0; i < row.size(); ++i) text += (i ? " " : "") + row[i];
      cells.push_back(text_cell(text));
    }
    // An order: rows taking turns, one row running alone, or at random.
    std::vector<std::size_t> left(nrows);
    for (std::size_t r = 0; r < nrows; ++r) left[r] = tokens[r].size();
    std::vector<std::uint32_t> rows;
    const auto layout = static_cast<unsigned>(rng() % 3);
    while (std::accumulate(left.begin(), left.end(), std::size_t{0}) > 0) {
      for (std::size_t r = 0; r < nrows; ++r) {
        const std::size_t pick = layout == 0 ? r : layout == 1 ? (left[r] ? r : nrows) : rng() % nrows;
        if (pick == nrows || left[pick] == 0) continue;
        std::size_t take = layout == 1 ? left[pick] : 1;  // running alone: the whole row at once
        left[pick] -= take;
        rows.insert(rows.end(), take, static_cast<std::uint32_t>(pick));
      }
    }
    std::vector<float> values(rows.size());
    const samples_read got = read_samples(cells.data(), cells.size(), true, rows.data(), rows.size(), values.data());

    std::vector<std::size_t> seen(nrows, 0), offset(nrows, 0);
    std::size_t deferred = 0;
    std::vector<double> overflow;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const std::size_t r = rows[j];
      const std::string& tok = tokens[r][seen[r]++];
      const token t = classify_token(tok);
      if (t.kind == token_kind::value) {
        const float f = to_float32(t.value);
        ASSERT_EQ(std::memcmp(&values[j], &f, sizeof f), 0) << '"' << tok << '"';
        if (std::isinf(f)) overflow.push_back(t.value);
      } else {
        ASSERT_TRUE(std::isnan(values[j])) << '"' << tok << '"';
      }
      if (t.kind == token_kind::other) {
        ASSERT_LT(deferred, got.deferred.size()) << '"' << tok << '"';
        const deferred_token& d = got.deferred[deferred++];
        EXPECT_EQ(d.sample, j);
        EXPECT_EQ(d.row, r);
        EXPECT_EQ(d.offset, offset[r]);
        EXPECT_EQ(d.length, tok.size());
      }
      offset[r] += tok.size() + 1;
    }
    ASSERT_EQ(deferred, got.deferred.size());
    EXPECT_EQ(got.float32_overflow, overflow);
    keep.clear();
  }
}

TEST(SharedReading, ThreadsTakingPiecesReadWhatOneReaderReads) {
  // Rows in turns of two (days of two series), rows running alone, and two
  // rows that run beside each other for their whole length, so that no
  // piece may end inside them: pieces must never split a row.
  std::mt19937 rng(23);
  const std::vector<std::string> shapes = {"1.5", "-987.123", "NULL", "x", "", "1012.345", "99999", "12345678.9"};
  std::vector<cell> cells;
  std::vector<std::uint32_t> rows;
  auto row_of = [&](std::size_t tokens) {
    std::string text;
    for (std::size_t i = 0; i < tokens; ++i) text += (i ? " " : "") + shapes[rng() % shapes.size()];
    cells.push_back(text_cell(text));
    return static_cast<std::uint32_t>(cells.size() - 1);
  };
  for (int day = 0; day < 60; ++day) {
    const std::uint32_t a = row_of(1440), b = row_of(1440);
    for (int k = 0; k < 1440; ++k) rows.insert(rows.end(), {a, b});
    const std::size_t tokens = 1 + rng() % 3000;
    rows.insert(rows.end(), tokens, row_of(tokens));
  }
  const std::uint32_t long_a = row_of(100000), long_b = row_of(90000);
  for (int k = 0; k < 100000; ++k) {
    rows.push_back(long_a);
    if (k % 10 != 0) rows.push_back(long_b);
  }
  const std::vector<std::size_t> offsets = sample_offsets(cells.data(), cells.size(), true);
  ASSERT_EQ(offsets.back(), rows.size());

  std::vector<float> alone(rows.size());
  const samples_read one = read_samples(cells.data(), cells.size(), true, rows.data(), rows.size(), alone.data());
  auto same = [&](const std::vector<float>& values, const samples_read& read) {
    ASSERT_EQ(std::memcmp(alone.data(), values.data(), alone.size() * sizeof(float)), 0);
    ASSERT_EQ(read.deferred.size(), one.deferred.size());
    for (std::size_t i = 0; i < one.deferred.size(); ++i) {
      EXPECT_EQ(read.deferred[i].sample, one.deferred[i].sample);
      EXPECT_EQ(read.deferred[i].row, one.deferred[i].row);
      EXPECT_EQ(read.deferred[i].offset, one.deferred[i].offset);
    }
  };

  // Every piece with fresh cursors, one take at a time.
  std::vector<float> piecewise(rows.size());
  shared_reading pieces(cells.data(), cells.size(), offsets.data(), rows.data(), rows.size(), piecewise.data());
  samples_read read;
  for (std::size_t i = 0; i < rows.size() / 65536 + 2; ++i) read = merged(std::move(read), pieces.take({}, 1));
  same(piecewise, read);

  // Two threads at once.
  std::vector<float> together(rows.size());
  shared_reading shared(cells.data(), cells.size(), offsets.data(), rows.data(), rows.size(), together.data());
  samples_read other;
  std::thread helper([&] { other = shared.take(); });
  samples_read mine = shared.take();
  helper.join();
  same(together, merged(std::move(mine), std::move(other)));
  keep.clear();
}

// ---- count_day: samples, present, longest run of missing samples -------------

TEST(CountDay, TableOfTexts) {
  struct row {
    const char* text;
    std::size_t per_day;
    std::size_t samples, present, longest_gap;
  };
  const row rows[] = {
      {"1.5 2 3", 3, 3, 3, 0},
      {"1 NULL NULL 4", 4, 4, 2, 2},
      {"NULL 2 NULL NULL NULL 6", 6, 6, 2, 3},    // the longest of two runs
      {"1 null 99999 -999999.0 5", 5, 5, 2, 3},   // every marker spelling
      {"1 xNULLx 3", 3, 3, 2, 1},                 // NULL anywhere in a token
      {"199999.5 12.0999999 99999", 3, 3, 2, 1},  // the digits inside a reading are a reading
      {"1  3", 3, 3, 2, 1},                       // a double space: an empty token
      {"1 2 ", 3, 3, 2, 1},                       // a trailing space
      {" 1 2", 3, 3, 2, 1},                       // a leading space
      {"", 1, 1, 0, 1},                           // the empty text: one empty token
      {"NULLALL", 1440, 1, 0, 1440},              // a day without data
      {"1 2", 5, 2, 2, 3},                        // a short text: the rest of the day is missing
      {"1 NULL", 4, 2, 1, 3},                     // a run open at the end goes on
      {"1 2 3 4", 2, 4, 4, 0},                    // more samples than the day: all counted
      {"1_000 inf nan", 3, 3, 3, 0},              // no number is read: not null is present
      {"9.9999 99.999 9 9 9 9 9", 7, 7, 7, 0},    // five nines in no run of five: readings
  };
  for (const row& r : rows) {
    const day_count c = count_day(r.text, r.per_day);
    EXPECT_EQ(c.samples, r.samples) << '"' << r.text << '"';
    EXPECT_EQ(c.present, r.present) << '"' << r.text << '"';
    EXPECT_EQ(c.longest_gap, r.longest_gap) << '"' << r.text << '"';
  }
}

TEST(CountDay, MarkersAnywhereInLongTextsAreFound) {
  // A text of readings with one marker (or a reading that resembles one) at
  // every byte position of the first blocks, so that markers straddle each
  // boundary of the scan and its last bytes; counted against the tokens.
  const char* const inserts[] = {"99999", "-99999.9", "NULL", "null", "", "9999", "nan", "19999.5"};
  for (const char* insert : inserts) {
    for (std::size_t readings = 0; readings < 140; ++readings) {
      std::string text;
      for (std::size_t i = 0; i < readings; ++i) text += (i % 3 ? "1.5 " : "20.25 ");
      text += insert;
      for (std::size_t i = 0; i < readings % 4; ++i) text += " 7";
      std::size_t samples = 0, present = 0, run = 0, longest = 0;
      for (std::size_t at = 0;;) {
        const std::size_t space = text.find(' ', at);
        const std::string_view tok(text.data() + at, (space == std::string::npos ? text.size() : space) - at);
        ++samples;
        if (is_null_marker(tok)) {
          longest = std::max(longest, ++run);
        } else {
          ++present;
          run = 0;
        }
        if (space == std::string::npos) break;
        at = space + 1;
      }
      const day_count c = count_day(text, samples);
      EXPECT_EQ(c.samples, samples) << insert << " after " << readings;
      EXPECT_EQ(c.present, present) << insert << " after " << readings;
      EXPECT_EQ(c.longest_gap, longest) << insert << " after " << readings;
    }
  }
}

// The count of `text` token by token, as count_day must give it.
day_count counted_by_tokens(const std::string& text, std::size_t per_day) {
  day_count c;
  std::size_t run = 0;
  for (std::size_t at = 0;;) {
    const std::size_t space = text.find(' ', at);
    const std::string_view tok(text.data() + at, (space == std::string::npos ? text.size() : space) - at);
    ++c.samples;
    if (is_null_marker(tok)) {
      c.longest_gap = std::max(c.longest_gap, ++run);
    } else {
      ++c.present;
      run = 0;
    }
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (c.samples < per_day) c.longest_gap = std::max(c.longest_gap, run + per_day - c.samples);
  return c;
}

TEST(CountDay, BlocksAfterAMarkerCountWhatTheirTokensHold) {
  // A marker at the start; a second marker, an empty token (two spaces), or
  // a token longer than the 64 bytes the count takes at once then stands at
  // every byte position of the first of them, so that each falls on both
  // sides of every edge, and the runs open across them.
  const std::string long_token(300, '7');
  const char* const inserts[] = {"NULL", "99999", "", " ", "nan", long_token.c_str(), "NULL NULL NULL"};
  for (const char* insert : inserts) {
    for (std::size_t readings = 0; readings < 200; ++readings) {
      std::string text = "NULL";
      for (std::size_t i = 0; i < readings; ++i) text += (i % 3 ? " 1.5" : " 20.25");
      text += ' ';
      text += insert;
      for (std::size_t i = 0; i < 60 + readings % 5; ++i) text += " 3.25";
      for (const std::size_t per_day : {std::size_t{1}, std::size_t{400}}) {
        const day_count want = counted_by_tokens(text, per_day);
        const day_count c = count_day(text, per_day);
        EXPECT_EQ(c.samples, want.samples) << '"' << insert << "\" after " << readings;
        EXPECT_EQ(c.present, want.present) << '"' << insert << "\" after " << readings;
        EXPECT_EQ(c.longest_gap, want.longest_gap) << '"' << insert << "\" after " << readings;
      }
    }
  }
}

TEST(CountDay, AgreesWithTheSplitOfALongText) {
  // Samples as sample_offsets counts them, present as classify_token sees
  // them, over a day of second data with runs of every length.
  std::string text;
  std::size_t present = 0, longest = 0, run = 0;
  for (std::size_t i = 0; i < 86400; ++i) {
    if (i > 0) text += ' ';
    const bool missing = (i / 7) % 5 == 0 || (i > 40000 && i < 40000 + 613);
    text += missing ? (i % 2 ? "NULL" : "") : std::to_string(i % 1000) + ".5";
    if (missing) {
      longest = std::max(longest, ++run);
    } else {
      ++present;
      run = 0;
    }
  }
  const cell one{text.data(), text.size()};
  const day_count c = count_day(text, 86400);
  EXPECT_EQ(c.samples, sample_offsets(&one, 1, true).back());
  EXPECT_EQ(c.present, present);
  EXPECT_EQ(c.longest_gap, longest);
}
