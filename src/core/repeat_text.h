// Text cells repeated onto samples, in the layout of Arrow's string columns:
// sample j gets the cell of row rows[j], written at offsets[j] of one data
// buffer, with a validity bit cleared where the cell is null.
//
// The station and item columns of a split repeat one or a few day rows'
// cells in a fixed rotation (the rows of the series taking turns in time),
// so that a run of samples is one period of cells over and over. Such a run
// is written once per period and then doubled with memcpy; any other order
// is written sample by sample.
//
// Contracts
// - Each row r appears in rows[0..n) as many times as repeated_cells
//   counts it, as in the merge of the rows' samples.
// - `data` has room for the bytes repeated_cells gives plus kTextSlack,
//   `offsets` for n + 1 entries; `validity`, if not null, holds n bits set
//   to 1, of which the nulls' are cleared.
// - The result does not depend on how the rows are ordered into runs: the
//   offsets and bytes are those of a copy sample by sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/packed_text.h"
#include "core/stop_check.h"

namespace precuro::text {

// Bytes a data buffer keeps beyond its last text: a short text is copied
// as two 8-byte words, and what it writes past its end the next text
// overwrites.
constexpr std::size_t kTextSlack = 16;

struct repeated_size {
  std::size_t bytes = 0, nulls = 0;
};

// The bytes and nulls of a column of cells repeated onto samples, where row
// r has row_begin[r + 1] - row_begin[r] samples (`row_begin` has
// cells.size() + 1 entries, as packed::sample_offsets gives them).
inline repeated_size repeated_cells(const std::vector<packed::cell>& cells, const std::size_t* row_begin) {
  repeated_size s;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const std::size_t samples = row_begin[r + 1] - row_begin[r];
    s.bytes += cells[r].size * samples;
    if (cells[r].data == nullptr) s.nulls += samples;
  }
  return s;
}

namespace detail {

constexpr std::size_t kLongestPeriod = 16;  // rows taking turns, at most
constexpr std::size_t kShortestRun = 64;    // samples worth a doubled copy

// The length of the run that starts at j and repeats the cells of its first
// `period` samples up to `last`, in whole periods; 0 if there is none worth
// doubling.
inline std::size_t periodic_run(const std::uint32_t* rows, std::size_t j, std::size_t last, std::size_t& period) {
  if (last - j < kShortestRun) return 0;
  period = 1;
  while (period <= kLongestPeriod && rows[j + period] != rows[j]) ++period;
  if (period > kLongestPeriod) return 0;
  // The run goes on while each row is the one a period before it: compared
  // a block at a time, then row by row in the block that differs.
  constexpr std::size_t kBlock = 256;
  std::size_t end = j + period;
  while (last - end >= kBlock && std::memcmp(rows + end, rows + end - period, kBlock * sizeof *rows) == 0)
    end += kBlock;
  while (end < last && rows[end] == rows[end - period]) ++end;
  const std::size_t run = (end - j) / period * period;
  return run >= kShortestRun ? run : 0;
}

}  // namespace detail

template <typename Offset>
void repeat_cells(const std::vector<packed::cell>& cells, const std::uint32_t* rows, std::size_t n, Offset* offsets,
                  char* data, std::uint8_t* validity, const core::stop_check& interrupt) {
  // A text of at most 16 bytes, zero-padded, so that its copy is two 8-byte
  // stores instead of a call to memcpy: station and item identifiers are
  // that short.
  struct short_text {
    std::uint64_t word[2];
  };
  static_assert(sizeof(short_text) == kTextSlack);
  std::vector<short_text> shorts(cells.size(), short_text{{0, 0}});
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (cells[r].size <= sizeof(short_text) && cells[r].size != 0)
      std::memcpy(shorts[r].word, cells[r].data, cells[r].size);
  Offset at = 0;
  bool nulls_in_period = false;
  const auto one = [&](std::size_t j) {
    const std::uint32_t r = rows[j];
    const packed::cell& c = cells[r];
    offsets[j] = at;
    if (c.size <= sizeof(short_text)) {
      std::memcpy(data + at, shorts[r].word, sizeof(short_text));
    } else {
      std::memcpy(data + at, c.data, c.size);
    }
    if (c.data == nullptr) {
      nulls_in_period = true;
      if (validity != nullptr) validity[j >> 3] &= static_cast<std::uint8_t>(~(1u << (j & 7)));
    }
    at = static_cast<Offset>(at + static_cast<Offset>(c.size));
  };
  core::in_chunks(n, interrupt, [&](std::size_t first, std::size_t last) {
    std::size_t j = first;
    while (j < last) {
      std::size_t period = 0;
      const std::size_t run = detail::periodic_run(rows, j, last, period);
      if (run == 0) {
        for (const std::size_t stop = std::min(last, j + detail::kShortestRun); j < stop; ++j) one(j);
        continue;
      }
      const Offset start = at;
      nulls_in_period = false;
      for (std::size_t i = 0; i < period; ++i) one(j + i);
      if (nulls_in_period) {  // rare enough to take sample by sample
        for (std::size_t i = period; i < run; ++i) one(j + i);
        j += run;
        continue;
      }
      const auto period_bytes = static_cast<std::size_t>(at - start);
      // Doubling: the samples written so far, [j, j + have), are copied
      // after themselves, their offsets shifted by their bytes.
      for (std::size_t have = period; have < run;) {
        const std::size_t copy = std::min(have, run - have);
        const std::size_t shift = period_bytes * (have / period);
        std::memcpy(data + start + shift, data + start, period_bytes * (copy / period));
        const Offset* __restrict from = offsets + j;
        Offset* __restrict to = offsets + j + have;
        for (std::size_t i = 0; i < copy; ++i) to[i] = static_cast<Offset>(from[i] + static_cast<Offset>(shift));
        have += copy;
      }
      at = static_cast<Offset>(start + static_cast<Offset>(period_bytes * (run / period)));
      j += run;
    }
  });
  offsets[n] = at;
}

// The same repeat in the layout of Arrow's string_view columns, where each
// sample is a 16-byte view: a text of at most 12 bytes inside it, a longer
// one as its length, its first 4 bytes, a data buffer (0, the only one) and
// an offset there. A row's long text is written to the data buffer once,
// and every sample of the row views it.
constexpr std::size_t kViewBytes = 16;
constexpr std::size_t kLongestInlineText = 12;

// The view of every row, one per cell.
struct row_views {
  struct view {
    unsigned char bytes[kViewBytes];
  };
  std::vector<view> of_row;
};

// The bytes of the rows' long texts: the size of their data buffer.
inline std::size_t view_data_bytes(const std::vector<packed::cell>& cells) {
  std::size_t bytes = 0;
  for (const packed::cell& c : cells)
    if (c.size > kLongestInlineText) bytes += c.size;
  return bytes;
}

// The rows' views, their long texts written to `data`, which has room for
// view_data_bytes(cells); that size must fit a view's 32-bit offset.
inline row_views views_of_rows(const std::vector<packed::cell>& cells, char* data) {
  row_views out;
  out.of_row.resize(cells.size());
  std::size_t written = 0;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const packed::cell& c = cells[r];
    unsigned char* v = out.of_row[r].bytes;
    std::memset(v, 0, kViewBytes);
    const auto size = static_cast<std::int32_t>(c.size);
    std::memcpy(v, &size, 4);
    if (c.size <= kLongestInlineText) {
      if (c.size != 0) std::memcpy(v + 4, c.data, c.size);
      continue;
    }
    const std::int32_t buffer = 0;
    const auto offset = static_cast<std::int32_t>(written);
    std::memcpy(v + 4, c.data, 4);
    std::memcpy(v + 8, &buffer, 4);
    std::memcpy(v + 12, &offset, 4);
    std::memcpy(data + written, c.data, c.size);
    written += c.size;
  }
  return out;
}

// views[j] = the view of row rows[j]; `validity`, if not null, holds n bits
// set to 1, of which the nulls' are cleared.
inline void repeat_views(const std::vector<packed::cell>& cells, const row_views& layout, const std::uint32_t* rows,
                         std::size_t n, char* views, std::uint8_t* validity, const core::stop_check& interrupt) {
  core::in_chunks(n, interrupt, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      const std::uint32_t r = rows[j];
      std::memcpy(views + j * kViewBytes, layout.of_row[r].bytes, kViewBytes);
      if (cells[r].data == nullptr && validity != nullptr)
        validity[j >> 3] &= static_cast<std::uint8_t>(~(1u << (j & 7)));
    }
  });
}

}  // namespace precuro::text
