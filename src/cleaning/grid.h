// Samples of many series on the regular grid of their days.
//
// A frame of unpacked samples holds, per row, a time, a series and a value.
// The grid of a range of whole days is origin + k * step for k in [0, slots):
// 00:00 of the first day and every step after it to the end of the last day.
// These functions number the series, check the rows and walk them in time
// order; what the walk visits fills an output (on_grid) or finds the missing
// runs (gaps). The binding (on_grid.cpp) takes the arrays out of the frame
// and builds the results.
//
// Contracts
// - No interpreter access: everything may run without the GIL, on arrays
//   the caller keeps alive.
// - A walk or a check that finds a fault stops at it and reports the row;
//   nothing here throws for data, only std::bad_alloc, std::length_error and
//   core::stopped (a stop_check that asks to stop: partial output, which the
//   caller discards).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/big_buffer.h"
#include "core/stop_check.h"

namespace precuro::grid {

inline constexpr std::int64_t kNanosPerSecond = 1000000000;
inline constexpr std::int64_t kNanosPerDay = 86400 * kNanosPerSecond;
inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// Days since 1970-01-01 of a date written "YYYYMMDD" (eight ASCII digits, a
// date of the proleptic Gregorian calendar), or nothing.
std::optional<std::int64_t> day_number(std::string_view yyyymmdd) noexcept;

// The day (since 1970-01-01) a time in nanoseconds falls on; before 1970 too.
constexpr std::int64_t day_of(std::int64_t ns) noexcept { return ns / kNanosPerDay - (ns % kNanosPerDay < 0 ? 1 : 0); }

// ---- the keys -----------------------------------------------------------------

// Codes of texts by their bytes: equal bytes, equal code, counted from 0 in
// the order of first appearance. The texts are views: their memory must
// outlive the coder. The few texts coded last are compared first: the rows
// of a frame of samples take turns among a few series, so that most rows
// are coded without hashing. Then open addressing over a power-of-two table
// that holds the code + 1 of each text (0: empty), probed linearly.
class text_coder {
 public:
  std::int64_t code_of(std::string_view text) {
    const probe p = probe_of(text);
    for (const recent& r : recent_)
      if (r.held != 0 && r.text == p && (p.size <= kProbed || texts_[r.held - 1] == text)) return r.held - 1;
    return hashed_code_of(text, p);
  }
  const std::vector<std::string_view>& texts() const noexcept { return texts_; }

 private:
  static constexpr std::size_t kRecent = 4;
  // A text's size and two words of its bytes, which tell texts of at most
  // kProbed bytes apart without reading them again (the keys are a few
  // bytes long): where the text is shorter than two words, they overlap;
  // no byte outside the text is read.
  static constexpr std::size_t kProbed = 16;
  struct probe {
    std::size_t size;
    std::uint64_t first, last;
    bool operator==(const probe&) const = default;
  };
  static probe probe_of(std::string_view text) noexcept {
    const std::size_t n = text.size();
    if (n >= 8) return {n, word<std::uint64_t>(text, 0), word<std::uint64_t>(text, n - 8)};
    if (n >= 4) return {n, word<std::uint32_t>(text, 0), word<std::uint32_t>(text, n - 4)};
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
    return {n, w, 0};
  }
  template <typename Word>
  static Word word(std::string_view text, std::size_t at) noexcept {
    Word w;
    std::memcpy(&w, text.data() + at, sizeof w);
    return w;
  }
  // Codes a text that is none of the recent ones, and makes it recent.
  std::int64_t hashed_code_of(std::string_view text, const probe& p);
  void grow();

  struct recent {
    std::uint32_t held = 0;  // code + 1 of a text coded lately (0: none)
    probe text{0, 0, 0};
  };
  recent recent_[kRecent] = {};
  std::size_t next_recent_ = 0;
  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64, 0);
  std::vector<std::uint64_t> hashes_;  // per code
  std::vector<std::string_view> texts_;
};

// The code of a row whose key is missing.
inline constexpr std::uint32_t kNoCode = UINT32_MAX;

// The codes of rows (kNoCode: missing), and the texts coded.
struct coded_texts {
  core::big_array<std::uint32_t> codes;  // per row
  std::vector<std::string_view> texts;   // per code
};

// ---- the series ---------------------------------------------------------------

// Codes of the two key columns per row (0.. for a value, kNoCode for a
// missing one), and the rank of each code's text among its column's texts.
struct keys {
  const std::uint32_t* item;
  const std::uint32_t* station;
  std::size_t rows;
  const std::vector<std::uint32_t>* item_rank;
  const std::vector<std::uint32_t>* station_rank;
};

struct numbered {
  core::big_array<std::uint32_t> series;  // per row
  std::vector<std::size_t> first_row;     // per series, the first row that holds it
  std::optional<std::size_t> missing;     // the first row whose key is missing (code < 0 or unknown)
};

// Numbers the (item, station) pairs that occur in item rank, then station
// rank, order, and gives each row its series. Memory linear in the rows.
numbered number_series(const keys& k, const core::stop_check& interrupt);

// The first row whose code differs from the code of its series' first row,
// or nothing: a column that must hold one value per series.
std::optional<std::size_t> first_varying(const std::int64_t* codes, const numbered& n,
                                         const core::stop_check& interrupt);

// ---- the times ----------------------------------------------------------------

struct span {
  std::int64_t first = 0, last = 0;  // earliest and latest time; meaningless without rows
  bool ordered = true;               // times never decrease from row to row
  std::optional<std::size_t> nat;    // the first row without a time
};

span time_span(const std::int64_t* time, std::size_t rows, const core::stop_check& interrupt);

struct layout {
  std::int64_t origin;  // 00:00 of the first day, nanoseconds
  std::int64_t step;    // nanoseconds between grid times, a divisor of a day
  std::int64_t slots;   // grid times of all the days
  std::size_t series;
};

// ---- the walk -----------------------------------------------------------------

template <typename T>
struct samples {
  const std::int64_t* time;  // per row, nanoseconds
  const std::uint32_t* series;
  const T* value;
  const std::int64_t* order;  // the rows in time order, or nullptr when they are
  std::size_t rows;
};

enum class fault_kind {
  none,
  off_grid,   // `row` is no grid time (or outside the grid)
  conflict,   // `row` has the series and time of `earlier` and another value
  unordered,  // `row` is earlier than a row before it: the times changed under the walk
};

struct fault {
  fault_kind kind = fault_kind::none;
  std::size_t row = 0;
  std::size_t earlier = 0;
};

template <typename T>
bool same_value(T a, T b) noexcept {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Visits the samples in time order, once per series and grid time:
// visit(series, slot, row) for the first row of each, after checking that
// every further row of that series and time holds the same value (NaN
// equals NaN). Stops at the first fault.
template <typename T, typename Visit>
fault walk(const samples<T>& in, const layout& at, const core::stop_check& interrupt, Visit&& visit) {
  std::vector<std::int64_t> last_slot(at.series, -1);
  std::vector<std::size_t> last_row(at.series, 0);
  std::int64_t last_time = 0, last_time_slot = -1;  // the time of the row before, and its slot (-1: none)
  fault found;
  core::in_chunks(in.rows, interrupt, [&](std::size_t first, std::size_t last) {
    if (found.kind != fault_kind::none) return;
    for (std::size_t k = first; k < last; ++k) {
      const std::size_t r = in.order != nullptr ? static_cast<std::size_t>(in.order[k]) : k;
      const std::uint32_t s = in.series[r];
      // The rows of a time's series follow each other, and the next time is
      // mostly one step later: a division only where it is neither.
      const std::int64_t t = in.time[r];
      std::int64_t slot;
      if (t == last_time) {
        slot = last_time_slot;
      } else if (last_time_slot >= 0 && last_time_slot + 1 < at.slots &&
                 static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(last_time) ==
                     static_cast<std::uint64_t>(at.step)) {
        slot = last_time_slot + 1;
      } else {
        // Unsigned: the times of the nanosecond range lie up to 2**64 apart.
        const std::uint64_t offset = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(at.origin);
        const auto step = static_cast<std::uint64_t>(at.step);
        if (t < at.origin || offset % step != 0 || offset / step >= static_cast<std::uint64_t>(at.slots)) {
          found = {fault_kind::off_grid, r, r};
          return;
        }
        slot = static_cast<std::int64_t>(offset / step);
      }
      last_time = t;
      last_time_slot = slot;
      if (slot <= last_slot[s]) {
        if (slot < last_slot[s]) {
          found = {fault_kind::unordered, r, last_row[s]};
          return;
        }
        if (!same_value(in.value[r], in.value[last_row[s]])) {
          found = {fault_kind::conflict, r, last_row[s]};
          return;
        }
        continue;
      }
      last_slot[s] = slot;
      last_row[s] = r;
      visit(s, slot, r);
    }
  });
  return found;
}

// ---- what the walk fills ------------------------------------------------------

// Every grid time of every series, the series of one time together
// (long) or the times of one series together (wide): NaN, then the values
// of the frame in their cells.
enum class form { long_form, wide_form };

template <typename T>
fault place(const samples<T>& in, const layout& at, form f, T* out, const core::stop_check& interrupt) {
  const auto cells = static_cast<std::size_t>(at.slots) * at.series;
  core::in_chunks(cells, interrupt, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) out[i] = std::numeric_limits<T>::quiet_NaN();
  });
  const auto slots = static_cast<std::size_t>(at.slots);
  return walk(in, at, interrupt, [&](std::uint32_t s, std::int64_t slot, std::size_t r) {
    const auto k = static_cast<std::size_t>(slot);
    out[f == form::long_form ? k * at.series + s : s * slots + k] = in.value[r];
  });
}

// A maximal run of grid times of one series without a value.
struct gap {
  std::uint32_t series;
  std::int64_t first_slot, last_slot;
};

// The gaps of every series over the whole grid, ordered by series, then
// time. A series without any value is one gap.
template <typename T>
fault find_gaps(const samples<T>& in, const layout& at, std::vector<gap>& out, const core::stop_check& interrupt) {
  std::vector<std::vector<gap>> per_series(at.series);
  std::vector<std::int64_t> next(at.series, 0);  // the first slot after the last value
  const fault found = walk(in, at, interrupt, [&](std::uint32_t s, std::int64_t slot, std::size_t r) {
    if (std::isnan(in.value[r])) return;
    if (slot > next[s]) per_series[s].push_back({s, next[s], slot - 1});
    next[s] = slot + 1;
  });
  if (found.kind != fault_kind::none) return found;
  std::size_t total = 0;
  for (std::size_t s = 0; s < at.series; ++s) {
    if (next[s] < at.slots) per_series[s].push_back({static_cast<std::uint32_t>(s), next[s], at.slots - 1});
    total += per_series[s].size();
  }
  out.clear();
  out.reserve(total);
  for (const auto& runs : per_series) out.insert(out.end(), runs.begin(), runs.end());
  return found;
}

// Whether the rows, in their order, are the long form's cells already: row
// i of series i % series at grid time i / series, every cell once (a frame
// of whole days in which every series has every sample, as a fetch of
// complete days gives it). `order` must be null: the times in row order.
bool fills_long_form(const std::int64_t* time, const numbered& n, const layout& at, const core::stop_check& interrupt);

// The long form's index and carried rows: time[i] = the grid time of cell
// i, row[i] = the first row of its series, series[i] = its series; each
// output may be null, when not wanted.
void long_rows(const layout& at, const numbered& n, std::int64_t* time, std::int64_t* row, std::uint32_t* series,
               const core::stop_check& interrupt);

}  // namespace precuro::grid
