#include "cleaning/grid.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "core/civil_days.h"

namespace precuro::grid {
namespace {

constexpr bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::uint32_t kNone = UINT32_MAX;

// The key of a row: item rank, then station rank, in one number below
// items * stations; nothing for a code that names no text.
std::optional<std::uint64_t> key_of(const keys& k, std::size_t r, std::uint64_t stations) noexcept {
  const std::uint32_t i = k.item[r], s = k.station[r];
  if (i >= k.item_rank->size() || s >= k.station_rank->size()) return std::nullopt;
  return std::uint64_t{(*k.item_rank)[i]} * stations + (*k.station_rank)[s];
}

// Numbers of keys in the order they are first met: a table indexed by key
// where the keys are few enough, else a map of the keys that occur.
class key_numbers {
 public:
  key_numbers(std::uint64_t keys, std::size_t rows) {
    const std::uint64_t dense_limit = std::max<std::uint64_t>(2 * std::uint64_t{rows}, 1 << 16);
    dense_ = keys <= dense_limit;
    if (dense_) table_.assign(static_cast<std::size_t>(keys), kNone);
  }

  // The key's number, the next one for a key not met before.
  std::uint32_t number_of(std::uint64_t key) {
    std::uint32_t& number =
        dense_ ? table_[static_cast<std::size_t>(key)] : sparse_.try_emplace(key, kNone).first->second;
    if (number == kNone) {
      if (keys_.size() >= kNone) throw std::length_error("on_grid: more series than 2**32 - 1");
      number = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(key);
    }
    return number;
  }
  // The keys met, by number.
  const std::vector<std::uint64_t>& keys() const noexcept { return keys_; }

 private:
  bool dense_ = true;
  std::vector<std::uint32_t> table_;
  std::unordered_map<std::uint64_t, std::uint32_t> sparse_;
  std::vector<std::uint64_t> keys_;
};

// The few (item, station) code pairs met last, with what they gave: the
// rows of a frame of samples take turns among a few series, so that most
// rows find their pair here.
class recent_pairs {
 public:
  // The value remembered for the pair, or nothing.
  std::optional<std::uint32_t> find(std::uint32_t item, std::uint32_t station) const noexcept {
    for (std::size_t k = 0; k < held_; ++k)
      if (item_[k] == item && station_[k] == station) return value_[k];
    return std::nullopt;
  }
  void remember(std::uint32_t item, std::uint32_t station, std::uint32_t value) noexcept {
    item_[next_] = item;
    station_[next_] = station;
    value_[next_] = value;
    next_ = (next_ + 1) % kPairs;
    held_ = std::max(held_, next_ == 0 ? kPairs : next_);
  }

 private:
  static constexpr std::size_t kPairs = 4;
  std::uint32_t item_[kPairs] = {}, station_[kPairs] = {};
  std::uint32_t value_[kPairs] = {};
  std::size_t held_ = 0, next_ = 0;
};

// FNV-1a: the keys are a few bytes long.
std::uint64_t text_hash(std::string_view text) noexcept {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h ^ (h >> 29);
}

}  // namespace

std::int64_t text_coder::hashed_code_of(std::string_view text, const probe& p) {
  const std::uint64_t h = text_hash(text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = static_cast<std::size_t>(h) & mask;
  std::uint32_t held;
  while ((held = slots_[at]) != 0 && !(hashes_[held - 1] == h && texts_[held - 1] == text)) at = (at + 1) & mask;
  if (held == 0) {
    if (texts_.size() >= kNone - 1) throw std::length_error("on_grid: more distinct keys than 2**32 - 2");
    texts_.push_back(text);
    hashes_.push_back(h);
    held = static_cast<std::uint32_t>(texts_.size());
    slots_[at] = held;
    if (2 * texts_.size() > slots_.size()) grow();
  }
  recent_[next_recent_] = {held, p};
  next_recent_ = (next_recent_ + 1) % kRecent;
  return static_cast<std::int64_t>(held) - 1;
}

void text_coder::grow() {
  std::vector<std::uint32_t> larger(2 * slots_.size(), 0);
  const std::size_t mask = larger.size() - 1;
  for (std::size_t code = 0; code < hashes_.size(); ++code) {
    std::size_t at = static_cast<std::size_t>(hashes_[code]) & mask;
    while (larger[at] != 0) at = (at + 1) & mask;
    larger[at] = static_cast<std::uint32_t>(code + 1);
  }
  slots_.swap(larger);
}

std::optional<std::int64_t> day_number(std::string_view yyyymmdd) noexcept {
  if (yyyymmdd.size() != 8) return std::nullopt;
  std::int64_t digits[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = yyyymmdd[i];
    if (c < '0' || c > '9') return std::nullopt;
    digits[i] = c - '0';
  }
  const std::int64_t y = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const std::int64_t m = digits[4] * 10 + digits[5];
  const std::int64_t d = digits[6] * 10 + digits[7];
  constexpr std::int64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  if (d > kMonthDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0)) return std::nullopt;
  return core::days_from_civil(y, m, d);
}

numbered number_series(const keys& k, const core::stop_check& interrupt) {
  numbered out;
  const std::uint64_t items = k.item_rank->size(), stations = k.station_rank->size();
  // Each rank is below the rows' count, so the product fits unless the
  // caller's arrays do not; the table is only dense when it is small.
  const std::uint64_t all_keys = stations != 0 && items > UINT64_MAX / stations ? UINT64_MAX : items * stations;
  key_numbers numbers(all_keys, k.rows);
  // One pass numbers the series as they are met; they are then renumbered
  // in key order, where that order differs.
  out.series = core::big_array<std::uint32_t>(k.rows);
  std::vector<std::size_t> first_met;
  recent_pairs met;
  core::in_chunks(k.rows, interrupt, [&](std::size_t first, std::size_t last) {
    if (out.missing) return;
    for (std::size_t r = first; r < last; ++r) {
      if (const std::optional<std::uint32_t> s = met.find(k.item[r], k.station[r])) {
        out.series[r] = *s;
        continue;
      }
      const std::optional<std::uint64_t> key = key_of(k, r, stations);
      if (!key) {
        out.missing = r;
        return;
      }
      const std::uint32_t s = numbers.number_of(*key);
      if (s == first_met.size()) first_met.push_back(r);
      out.series[r] = s;
      met.remember(k.item[r], k.station[r], s);
    }
  });
  if (out.missing) return out;
  const std::vector<std::uint64_t>& keys = numbers.keys();
  std::vector<std::uint32_t> by_key(keys.size());
  std::iota(by_key.begin(), by_key.end(), 0U);
  std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  std::vector<std::uint32_t> renumbered(keys.size());
  out.first_row.resize(keys.size());
  bool same = true;
  for (std::size_t n = 0; n < by_key.size(); ++n) {
    renumbered[by_key[n]] = static_cast<std::uint32_t>(n);
    out.first_row[n] = first_met[by_key[n]];
    same = same && by_key[n] == n;
  }
  if (!same)
    core::in_chunks(k.rows, interrupt, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) out.series[r] = renumbered[out.series[r]];
    });
  return out;
}

std::optional<std::size_t> first_varying(const std::int64_t* codes, const numbered& n,
                                         const core::stop_check& interrupt) {
  std::optional<std::size_t> found;
  core::in_chunks(n.series.size(), interrupt, [&](std::size_t first, std::size_t last) {
    if (found) return;
    for (std::size_t r = first; r < last; ++r) {
      if (codes[r] != codes[n.first_row[n.series[r]]]) {
        found = r;
        return;
      }
    }
  });
  return found;
}

span time_span(const std::int64_t* time, std::size_t rows, const core::stop_check& interrupt) {
  span out;
  if (rows == 0) return out;
  out.first = out.last = time[0];
  core::in_chunks(rows, interrupt, [&](std::size_t first, std::size_t last) {
    // Without a branch per row, so that the loop is vectorised; NaT is the
    // least time, so that the earliest tells whether a chunk holds one.
    std::int64_t lo = time[first], hi = time[first];
    bool ordered = first == 0 || time[first] >= time[first - 1];
    for (std::size_t r = first + 1; r < last; ++r) {
      lo = std::min(lo, time[r]);
      hi = std::max(hi, time[r]);
      ordered &= time[r] >= time[r - 1];
    }
    out.first = std::min(out.first, lo);
    out.last = std::max(out.last, hi);
    out.ordered = out.ordered && ordered;
  });
  if (out.first == kNaT) out.nat = static_cast<std::size_t>(std::find(time, time + rows, kNaT) - time);
  return out;
}

bool fills_long_form(const std::int64_t* time, const numbered& n, const layout& at, const core::stop_check& interrupt) {
  const std::size_t count = at.series;
  if (count == 0 || n.series.size() != static_cast<std::size_t>(at.slots) * count) return false;
  bool fills = true;
  // Row r is the cell (slot, s): slot and s counted along, without a division.
  std::int64_t slot_time = at.origin;
  std::size_t s = 0;
  core::in_chunks(n.series.size(), interrupt, [&](std::size_t first, std::size_t last) {
    if (!fills) return;
    for (std::size_t r = first; r < last; ++r) {
      if (n.series[r] != s || time[r] != slot_time) {
        fills = false;
        return;
      }
      if (++s == count) {
        s = 0;
        slot_time += at.step;
      }
    }
  });
  return fills;
}

void long_rows(const layout& at, const numbered& n, std::int64_t* time, std::int64_t* row, std::uint32_t* series,
               const core::stop_check& interrupt) {
  const std::size_t count = at.series;
  core::in_chunks(static_cast<std::size_t>(at.slots), interrupt, [&](std::size_t first, std::size_t last) {
    for (std::size_t slot = first; slot < last; ++slot) {
      const std::int64_t t = at.origin + static_cast<std::int64_t>(slot) * at.step;
      if (time != nullptr)
        for (std::size_t s = 0; s < count; ++s) time[slot * count + s] = t;
      if (row != nullptr)
        for (std::size_t s = 0; s < count; ++s) row[slot * count + s] = static_cast<std::int64_t>(n.first_row[s]);
      if (series != nullptr)
        for (std::size_t s = 0; s < count; ++s) series[slot * count + s] = static_cast<std::uint32_t>(s);
    }
  });
}

}  // namespace precuro::grid
