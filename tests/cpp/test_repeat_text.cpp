/*
 * Checks the text-repeating routines against a plain reference. copy_one_by_one builds the
 * offsets, bytes and validity that a sample-by-sample copy gives. expect_same_as_one_by_one gets
 * sizes from repeated_cells and output from repeat_cells, then compares all three with the
 * reference. Row orders are random rotations broken by stray rows, and one test stretches runs
 * past the stop-check chunk. A last test checks repeat_views, whose 16-byte views hold short texts
 * inline and point long ones at data that views_of_rows writes once per row.
 */
#include "core/repeat_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using precuro::packed::cell;
using precuro::text::kTextSlack;
using precuro::text::repeat_cells;
using precuro::text::repeated_cells;

namespace {

// Sample by sample, as the layout says: what any order of rows must give.
struct plain_copy {
  // Starts at 0 so that offsets[j] and offsets[j+1] bound sample j; after n rows it holds n+1
  // entries.
  std::vector<std::int64_t> offsets{0};
  std::string data;
  std::vector<bool> valid;
};

plain_copy copy_one_by_one(const std::vector<cell>& cells, const std::vector<std::uint32_t>& rows) {
  plain_copy out;
  for (const std::uint32_t r : rows) {
    // A null cell adds no bytes but still pushes an offset equal to the previous one, so it reads
    // as an empty span marked invalid.
    if (cells[r].data != nullptr) out.data.append(cells[r].data, cells[r].size);
    out.offsets.push_back(static_cast<std::int64_t>(out.data.size()));
    // Only null data is invalid; the empty non-null cell "" is valid with length zero.
    out.valid.push_back(cells[r].data != nullptr);
  }
  return out;
}

template <typename Offset>
void expect_same_as_one_by_one(const std::vector<cell>& cells, const std::vector<std::uint32_t>& rows,
                               const std::string& what) {
  const plain_copy want = copy_one_by_one(cells, rows);
  const std::size_t n = rows.size();
  // row_begin is a counting histogram turned into starts: each sampled row r adds one at r+1, then
  // the prefix sum gives each cell's first slot, so row_begin[r+1]-row_begin[r] is cell r's sample
  // count. Example: rows {2,0,2} over 3 cells give counts {0,1,0,2} and row_begin {0,1,1,3}.
  std::vector<std::size_t> row_begin(cells.size() + 1, 0);
  for (const std::uint32_t r : rows) ++row_begin[r + 1];
  for (std::size_t r = 0; r < cells.size(); ++r) row_begin[r + 1] += row_begin[r];
  // repeated_cells sees only per-row counts, not their order, so its byte total and null count
  // must match the copy for any order of the same rows.
  const auto size = repeated_cells(cells, row_begin.data());
  ASSERT_EQ(size.bytes, want.data.size()) << what;
  // The fills of -1, '?' and 0xFF show up as mismatches wherever repeat_cells leaves an entry
  // unwritten or leaves a null's validity bit set; bytes in the kTextSlack tail past size.bytes
  // are not compared.
  std::vector<Offset> offsets(n + 1, -1);
  std::string data(size.bytes + kTextSlack, '?');
  // One validity bit per sample, rounded up to whole bytes: n = 9 gives 2 bytes.
  std::vector<std::uint8_t> validity((n + 7) / 8, 0xFF);
  repeat_cells(cells, rows.data(), n, offsets.data(), data.data(), validity.data(), {});
  for (std::size_t j = 0; j <= n; ++j) ASSERT_EQ(offsets[j], want.offsets[j]) << what << ", offset " << j;
  ASSERT_EQ(data.substr(0, size.bytes), want.data) << what;
  std::size_t nulls = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // Bit j is bit j&7 of byte j>>3, least significant first: j = 10 reads bit 2 of byte 1.
    ASSERT_EQ(((validity[j >> 3] >> (j & 7)) & 1) != 0, want.valid[j]) << what << ", validity " << j;
    if (!want.valid[j]) ++nulls;
  }
  EXPECT_EQ(size.nulls, nulls) << what;
}

}  // namespace

// Rows in rotation (one to twenty rows, so past the longest period looked
// for), broken by stray rows, with short, long, empty and null cells, over
// the chunks between stop checks: every order is written as a copy sample
// by sample would write it.
TEST(RepeatCells, EveryOrderOfRowsGivesTheOffsetsAndBytesOfACopyOneByOne) {
  // Lengths on both sides of 16 bytes, an empty text and multibyte UTF-8, with a null cell added
  // after the loop.
  const std::vector<std::string> words = {"53001", "5300102",          "",           "a text longer than sixteen bytes",
                                          "x",     "exactly 16 bytes", "水位观测站", "37005",
                                          "4112"};
  std::vector<cell> cells;
  for (const std::string& w : words) cells.push_back({w.data(), w.size()});
  cells.push_back({nullptr, 0});
  // A fixed seed makes a failing round repeat with the same rows.
  std::mt19937 rng(20261213);
  const auto pick = [&] { return static_cast<std::uint32_t>(rng() % cells.size()); };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint32_t> rows;
    // Each round joins 1 to 6 pieces. A piece cycles a turn of 1 to 20 random rows for a length
    // under 40 one time in three and under 3000 otherwise, then adds 0 to 3 stray rows. A length
    // shorter than the turn cuts the rotation mid-period.
    const int pieces = 1 + static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) {
      std::vector<std::uint32_t> turn(1 + rng() % 20);
      for (auto& r : turn) r = pick();
      const std::size_t length = rng() % 3 == 0 ? rng() % 40 : rng() % 3000;
      for (std::size_t i = 0; i < length; ++i) rows.push_back(turn[i % turn.size()]);
      for (std::size_t i = rng() % 4; i > 0; --i) rows.push_back(pick());
    }
    const std::string what = "round " + std::to_string(round);
    // The same rows are checked with 32-bit and with 64-bit offsets.
    expect_same_as_one_by_one<std::int32_t>(cells, rows, what);
    expect_same_as_one_by_one<std::int64_t>(cells, rows, what);
  }
}

TEST(RepeatCells, RunsAcrossTheChunksBetweenStopChecks) {
  const std::string a = "37005", b = "37006 long enough to be copied whole";
  const std::vector<cell> cells = {{a.data(), a.size()}, {b.data(), b.size()}, {nullptr, 0}};
  std::vector<std::uint32_t> rows;
  // The alternation of rows 0 and 1 runs 1000 samples past kSamplesBetweenChecks, so it crosses a
  // chunk boundary. It is followed by a single run of row 0 and then a 1,1,2 pattern in which
  // every third sample is null.
  for (std::size_t i = 0; i < precuro::core::kSamplesBetweenChecks + 1000; ++i) rows.push_back(i % 2);
  for (std::size_t i = 0; i < 300000; ++i) rows.push_back(0);
  for (std::size_t i = 0; i < 70000; ++i) rows.push_back(i % 3 == 2 ? 2 : 1);
  expect_same_as_one_by_one<std::int64_t>(cells, rows, "long runs");
}

// A sample's view holds a text of up to 12 bytes; a longer one it finds by
// offset in the data buffer, where each row's text is written once, however
// many samples the row has.
TEST(RepeatViews, InlineShortTextsAndPointLongOnesAtOneCopyPerRow) {
  const std::string twelve = "exactly 12 b", thirteen = "thirteen byte", long_text = "a station name longer than 16";
  const std::vector<cell> cells = {{twelve.data(), twelve.size()},
                                   {nullptr, 0},
                                   {"", 0},
                                   {thirteen.data(), thirteen.size()},
                                   {long_text.data(), long_text.size()}};
  // Cells 4, 3 and 0 come back several times. Cell 1 is null and cell 2 is empty, and both stay
  // inline.
  const std::vector<std::uint32_t> rows = {4, 0, 3, 1, 4, 2, 3, 4, 0};
  const std::size_t data_bytes = precuro::text::view_data_bytes(cells);
  // Only texts longer than the inline limit take data bytes, once per cell: 13 + 29 = 42 here,
  // with the 12-byte text kept inline.
  ASSERT_EQ(data_bytes, thirteen.size() + long_text.size());
  std::string data(data_bytes, '?');
  const auto layout = precuro::text::views_of_rows(cells, data.data());
  // Long texts are laid down in cell order, so cell 3's text comes before cell 4's.
  EXPECT_EQ(data, thirteen + long_text);
  std::string views(rows.size() * precuro::text::kViewBytes, '?');
  std::vector<std::uint8_t> validity(2, 0xFF);
  precuro::text::repeat_views(cells, layout, rows.data(), rows.size(), views.data(), validity.data(), {});
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const cell& c = cells[rows[j]];
    const char* view = views.data() + j * precuro::text::kViewBytes;
    std::int32_t size = -1;
    // Bytes 0 to 3 of a view hold the int32 size. For a null cell that size is 0.
    std::memcpy(&size, view, 4);
    ASSERT_EQ(static_cast<std::size_t>(size), c.size) << "sample " << j;
    EXPECT_EQ(((validity[j >> 3] >> (j & 7)) & 1) != 0, c.data != nullptr) << "sample " << j;
    if (c.size <= precuro::text::kLongestInlineText) {
      // The text, then zeros to the view's end.
      EXPECT_EQ(std::string(view + 4, 12),
                std::string(c.data == nullptr ? "" : c.data, c.size) + std::string(12 - c.size, '\0'))
          << "sample " << j;
      continue;
    }
    std::int32_t buffer = -1, offset = -1;
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    // A long text's view keeps its first four bytes at 4 to 7, the buffer index at 8 to 11 and the
    // data offset at 12 to 15.
    EXPECT_EQ(std::string(view + 4, 4), std::string(c.data, 4)) << "sample " << j;
    // All long texts share the single data buffer, index 0.
    EXPECT_EQ(buffer, 0) << "sample " << j;
    EXPECT_EQ(data.substr(static_cast<std::size_t>(offset), c.size), std::string(c.data, c.size)) << "sample " << j;
  }
}
