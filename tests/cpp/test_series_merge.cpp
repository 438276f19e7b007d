/*
 * Tests merge_rows. It expands each row of a regular series, given by a start time, a shared step
 * and a sample count from row_begin, into per-sample times. It then merges all rows into one
 * sequence ordered by time, with equal times in input row order and NaT samples last. run sizes
 * both outputs to row_begin.back() and passes start.size() as both the starts' length and the row
 * count. The cases cover overlap, ties, NaT, empty input, overflow, mismatched lengths and stop
 * checks, plus a random comparison with a stable sort.
 */
#include "core/series_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using namespace precuro::series;

namespace {

struct merged {
  std::vector<std::int64_t> time;
  std::vector<row_number> row;
};

// row_begin has one entry more than there are rows, and row r has row_begin[r+1]-row_begin[r]
// samples.
merged run(const std::vector<std::int64_t>& start, const std::vector<std::size_t>& row_begin, std::int64_t step) {
  merged m;
  m.time.resize(row_begin.back());
  m.row.resize(row_begin.back());
  merge_rows({start.data(), start.size(), row_begin.data(), start.size(), step}, {m.time.data(), m.row.data()});
  return m;
}

}  // namespace

TEST(MergeRows, InterleavesOverlappingRowsByTime) {
  // Two series of the same day, then a row starting half way through.
  const merged m = run({0, 0, 15}, {0, 3, 6, 8}, 10);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 0, 10, 10, 15, 20, 20, 25}));
  EXPECT_EQ(m.row, (std::vector<row_number>{0, 1, 0, 1, 2, 0, 1, 2}));
}

TEST(MergeRows, EqualTimesKeepInputOrderEvenWhenTheLaterRowStartsFirst) {
  // Row 1 starts earlier; at time 10 row 0 must still come before row 1.
  const merged m = run({10, 0}, {0, 1, 3}, 10);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 10, 10}));
  EXPECT_EQ(m.row, (std::vector<row_number>{1, 0, 1}));
}

TEST(MergeRows, ConsecutiveDaysOfOneSeriesStayInOrder) {
  // Rows give {100,150}, {0,50} and {200,250}. With no overlap, each row comes out as one block.
  const merged m = run({100, 0, 200}, {0, 2, 4, 6}, 50);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 50, 100, 150, 200, 250}));
  EXPECT_EQ(m.row, (std::vector<row_number>{1, 1, 0, 0, 2, 2}));
}

TEST(MergeRows, NaTRowsGoLastInInputOrder) {
  // Every sample of a NaT row is NaT, whatever the step. NaT samples follow all times and keep row
  // order: 0, 0, then 2.
  const merged m = run({kNaT, 5, kNaT}, {0, 2, 3, 4}, 1);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{5, kNaT, kNaT, kNaT}));
  EXPECT_EQ(m.row, (std::vector<row_number>{1, 0, 0, 2}));
}

TEST(MergeRows, EmptyInput) {
  const merged m = run({}, {0}, 1);
  EXPECT_TRUE(m.time.empty());
}

TEST(MergeRows, TimesBeyondTheNanosecondRangeAreAnError) {
  const std::int64_t near_max = std::numeric_limits<std::int64_t>::max() - 5;
  // The second of three samples would be near_max + 10, past the int64 range, so merge_rows throws
  // overflow_error.
  EXPECT_THROW(run({near_max}, {0, 3}, 10), std::overflow_error);
}

TEST(MergeRows, StartsOfAnotherLengthThanTheRowsAreRefused) {
  // Reading past the starts would give times of whatever lies beyond them.
  const std::vector<std::int64_t> start{0};
  const std::vector<std::size_t> row_begin{0, 2, 4};
  std::vector<std::int64_t> time(4);
  std::vector<row_number> row(4);
  // One start against a row count of 2 is refused with invalid_argument.
  EXPECT_THROW(merge_rows({start.data(), start.size(), row_begin.data(), 2, 1}, {time.data(), row.data()}),
               std::invalid_argument);
}

TEST(MergeRows, StopsWhenAsked) {
  const std::size_t n = 4 * precuro::core::kSamplesBetweenChecks;
  const std::vector<std::int64_t> start{0, 0};
  const std::vector<std::size_t> row_begin{0, n, 2 * n};
  std::vector<std::int64_t> time(2 * n);
  std::vector<row_number> row(2 * n);
  int asked = 0;
  // The check counts its calls and answers true on the first. The count ending at 1 shows
  // merge_rows asked once and threw stopped on that answer.
  const precuro::core::stop_check at_once{[](void* k) { return ++*static_cast<int*>(k) > 0; }, &asked};
  EXPECT_THROW(merge_rows({start.data(), 2, row_begin.data(), 2, 1}, {time.data(), row.data()}, at_once),
               precuro::core::stopped);
  EXPECT_EQ(asked, 1);
}

TEST(MergeRows, RowsThatRunAheadStopAtTheNextRowsStartAndTies) {
  // Row 0 may run alone up to time 20, where row 2 (starting later in the
  // input) and row 1 tie with it; rows of equal time go in input order.
  const merged m = run({0, 20, 20}, {0, 4, 5, 6}, 10);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 10, 20, 20, 20, 30}));
  EXPECT_EQ(m.row, (std::vector<row_number>{0, 0, 0, 1, 2, 0}));
}

TEST(MergeRows, MatchesAStableSortOfTheExpandedRows) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    // Up to 24 rows: many of them level with each other at times.
    const std::size_t rows = rng() % 25;
    std::vector<std::int64_t> start(rows);
    std::vector<std::size_t> row_begin{0};
    for (std::size_t r = 0; r < rows; ++r) {
      // Few distinct starts, aligned with the step or not, and some NaT.
      start[r] = rng() % 8 == 0 ? kNaT : static_cast<std::int64_t>(rng() % 5) * 7;
      // Each row gets 0 to 5 samples, so rows with no samples occur too.
      row_begin.push_back(row_begin.back() + rng() % 6);
    }
    const std::int64_t step = 1 + static_cast<std::int64_t>(rng() % 10);

    struct sample {
      std::int64_t time;
      row_number row;
    };
    std::vector<sample> expected;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t s = row_begin[r]; s < row_begin[r + 1]; ++s) {
        const auto k = static_cast<std::int64_t>(s - row_begin[r]);
        expected.push_back({start[r] == kNaT ? kNaT : start[r] + k * step, static_cast<row_number>(r)});
      }
    // Non-NaT times sort before NaT, and two NaTs compare equal. stable_sort keeps the push order,
    // row then sample, for equal keys, which is the order merge_rows must give.
    std::stable_sort(expected.begin(), expected.end(), [](const sample& a, const sample& b) {
      if ((a.time == kNaT) != (b.time == kNaT)) return b.time == kNaT;
      return a.time < b.time;
    });

    const merged m = run(start, row_begin, step);
    ASSERT_EQ(m.time.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(m.time[i], expected[i].time) << "round " << round << " sample " << i;
      ASSERT_EQ(m.row[i], expected[i].row) << "round " << round << " sample " << i;
    }
  }
}
