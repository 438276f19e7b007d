#include "core/series_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace precuro::series;

namespace {

struct merged {
  std::vector<std::int64_t> time, row;
  std::vector<float> value;
};

merged run(const std::vector<std::int64_t>& start, const std::vector<std::size_t>& row_begin,
           std::int64_t step) {
  std::vector<float> values(row_begin.back());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  merged m;
  m.time.resize(values.size());
  m.row.resize(values.size());
  m.value.resize(values.size());
  merge_rows({start.data(), row_begin.data(), start.size(), step, values.data()},
             {m.time.data(), m.row.data(), m.value.data()});
  return m;
}

}  // namespace

TEST(MergeRows, InterleavesOverlappingRowsByTime) {
  // Two series of the same day, then a row starting half way through.
  const merged m = run({0, 0, 15}, {0, 3, 6, 8}, 10);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 0, 10, 10, 15, 20, 20, 25}));
  EXPECT_EQ(m.row, (std::vector<std::int64_t>{0, 1, 0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(m.value, (std::vector<float>{0, 3, 1, 4, 6, 2, 5, 7}));
}

TEST(MergeRows, EqualTimesKeepInputOrderEvenWhenTheLaterRowStartsFirst) {
  // Row 1 starts earlier; at time 10 row 0 must still come before row 1.
  const merged m = run({10, 0}, {0, 1, 3}, 10);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 10, 10}));
  EXPECT_EQ(m.row, (std::vector<std::int64_t>{1, 0, 1}));
}

TEST(MergeRows, ConsecutiveDaysOfOneSeriesStayInOrder) {
  const merged m = run({100, 0, 200}, {0, 2, 4, 6}, 50);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{0, 50, 100, 150, 200, 250}));
  EXPECT_EQ(m.row, (std::vector<std::int64_t>{1, 1, 0, 0, 2, 2}));
}

TEST(MergeRows, NaTRowsGoLastInInputOrder) {
  const merged m = run({kNaT, 5, kNaT}, {0, 2, 3, 4}, 1);
  EXPECT_EQ(m.time, (std::vector<std::int64_t>{5, kNaT, kNaT, kNaT}));
  EXPECT_EQ(m.row, (std::vector<std::int64_t>{1, 0, 0, 2}));
}

TEST(MergeRows, EmptyInput) {
  const merged m = run({}, {0}, 1);
  EXPECT_TRUE(m.time.empty());
}

TEST(MergeRows, TimesBeyondTheNanosecondRangeAreAnError) {
  const std::int64_t near_max = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_THROW(run({near_max}, {0, 3}, 10), std::overflow_error);
}
