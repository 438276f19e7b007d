#include "core/series_merge.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace precuro::series {
namespace {

struct cursor {
  std::int64_t time;
  std::size_t row;
  std::size_t sample;  // position among all samples, row_begin based
  std::size_t end;     // one past the row's last sample
};

// Earlier time first, then earlier row (stability).
inline bool before(const cursor& a, const cursor& b) noexcept {
  return a.time != b.time ? a.time < b.time : a.row < b.row;
}

// A binary min-heap of row cursors. Unlike std::priority_queue it lets the
// top advance in place and sink once, instead of a pop and a push per sample.
class cursor_heap {
 public:
  explicit cursor_heap(std::size_t capacity) { h_.reserve(capacity); }
  bool empty() const noexcept { return h_.empty(); }
  cursor& top() noexcept { return h_.front(); }

  void push(const cursor& c) {
    h_.push_back(c);
    std::size_t i = h_.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(h_[i], h_[parent])) break;
      std::swap(h_[i], h_[parent]);
      i = parent;
    }
  }

  // The cursor that would be on top if the top were gone, or nullptr.
  const cursor* runner_up() const noexcept {
    if (h_.size() < 2) return nullptr;
    if (h_.size() == 2 || before(h_[1], h_[2])) return &h_[1];
    return &h_[2];
  }

  // Restores the order after the top's key grew.
  void sink_top() noexcept {
    std::size_t i = 0;
    const std::size_t n = h_.size();
    for (;;) {
      std::size_t least = i;
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l < n && before(h_[l], h_[least])) least = l;
      if (r < n && before(h_[r], h_[least])) least = r;
      if (least == i) return;
      std::swap(h_[i], h_[least]);
      i = least;
    }
  }

  void pop() noexcept {
    h_.front() = h_.back();
    h_.pop_back();
    if (!h_.empty()) sink_top();
  }

  // Whether a few rows, two or more, are all due at one time: rows of several
  // series that start together stay level, sample for sample, for a whole
  // period. Many rows go through the heap instead, as scanning them all for
  // every sample would cost more than the heap.
  bool level() const noexcept {
    if (h_.size() < 2 || h_.size() > 16) return false;
    for (const cursor& c : h_)
      if (c.time != h_.front().time) return false;
    return true;
  }

  // The rows, in input order, for advancing level rows together; the heap
  // is whole again after `restore`.
  std::vector<cursor>& rows_in_order() {
    std::sort(h_.begin(), h_.end(), [](const cursor& a, const cursor& b) { return a.row < b.row; });
    return h_;
  }
  void restore() {
    h_.erase(std::remove_if(h_.begin(), h_.end(), [](const cursor& c) { return c.sample == c.end; }), h_.end());
    std::make_heap(h_.begin(), h_.end(), [](const cursor& a, const cursor& b) { return before(b, a); });
  }

 private:
  std::vector<cursor> h_;
};

void check_range(const merge_input& in) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::size_t r = 0; r < in.rows; ++r) {
    const std::size_t n = in.row_begin[r + 1] - in.row_begin[r];
    if (in.start[r] == kNaT || n == 0) continue;
    // The last sample, start + (n - 1) * step, must be a time: within the
    // int64 range and not the NaT value at its bottom. step > 0.
    const std::size_t positions = n - 1;
    if (positions > static_cast<std::size_t>(kMax / in.step)) throw std::overflow_error("Overflow in int64 addition");
    const std::int64_t span = static_cast<std::int64_t>(positions) * in.step;
    if (in.start[r] > kMax - span) throw std::overflow_error("Overflow in int64 addition");
  }
}

}  // namespace

void merge_rows(const merge_input& in, const merge_output& out, const core::stop_check& interrupt) {
  if (in.starts != in.rows) throw std::invalid_argument("one start per row");
  if (in.rows > std::numeric_limits<row_number>::max()) throw std::length_error("too many rows to merge");
  check_range(in);

  // Rows enter the merge in order of their start; only rows that overlap in
  // time are in the heap together, so for a few interleaved series the heap
  // stays a few entries deep.
  std::vector<std::size_t> pending;
  pending.reserve(in.rows);
  for (std::size_t r = 0; r < in.rows; ++r)
    if (in.start[r] != kNaT && in.row_begin[r + 1] > in.row_begin[r]) pending.push_back(r);
  std::stable_sort(pending.begin(), pending.end(),
                   [&](std::size_t a, std::size_t b) { return in.start[a] < in.start[b]; });

  cursor_heap heap(pending.size());
  std::size_t next = 0;
  std::size_t j = 0;
  std::size_t next_check = core::kSamplesBetweenChecks;
  auto admit = [&] {
    const std::size_t r = pending[next++];
    heap.push({in.start[r], r, in.row_begin[r], in.row_begin[r + 1]});
  };
  auto emit = [&](std::int64_t t, std::size_t r) {
    out.time[j] = t;
    out.row[j] = static_cast<row_number>(r);
    ++j;
  };

  while (next < pending.size() || !heap.empty()) {
    if (j >= next_check) {
      interrupt.throw_if_requested();
      next_check = j + core::kSamplesBetweenChecks;
    }
    if (heap.empty()) admit();
    while (next < pending.size() && in.start[pending[next]] <= heap.top().time) admit();
    if (heap.level()) {
      // Level rows take turns, one sample each in input order per time,
      // until one ends or the next row's start is reached.
      std::vector<cursor>& level = heap.rows_in_order();
      const std::int64_t t = level.front().time;
      std::size_t rounds = std::numeric_limits<std::size_t>::max();
      for (const cursor& c : level) rounds = std::min(rounds, c.end - c.sample);
      // Back to the loop's head now and then, where a stop is looked for.
      rounds = std::min(rounds, std::max<std::size_t>(1, core::kSamplesBetweenChecks / level.size()));
      if (next < pending.size()) {
        // Admission above leaves the next start after t.
        const auto gap = static_cast<std::uint64_t>(in.start[pending[next]]) - static_cast<std::uint64_t>(t);
        const auto step = static_cast<std::uint64_t>(in.step);
        rounds = std::min<std::uint64_t>(rounds, gap / step + (gap % step != 0));
      }
      for (std::size_t k = 0; k < rounds; ++k) {
        const std::int64_t time = t + static_cast<std::int64_t>(k) * in.step;
        for (const cursor& c : level) emit(time, c.row);
      }
      for (cursor& c : level) {
        c.sample += rounds;
        if (c.sample < c.end) c.time = t + static_cast<std::int64_t>(rounds) * in.step;
      }
      heap.restore();
      continue;
    }
    // The top row runs on, without touching the heap, until the sample of
    // another row comes first: of the runner-up in the heap or of the next
    // row to start.
    cursor bound{std::numeric_limits<std::int64_t>::max(), in.rows, 0, 0};
    if (const cursor* rival = heap.runner_up()) bound = *rival;
    if (next < pending.size()) {
      const cursor starting{in.start[pending[next]], pending[next], 0, 0};
      if (before(starting, bound)) bound = starting;
    }
    cursor& c = heap.top();
    for (;;) {
      emit(c.time, c.row);
      if (++c.sample == c.end) break;
      c.time += in.step;  // checked against overflow above
      if (!before(c, bound) || j >= next_check) break;
    }
    if (c.sample < c.end)
      heap.sink_top();
    else
      heap.pop();
  }

  for (std::size_t r = 0; r < in.rows; ++r) {
    if (in.start[r] != kNaT) continue;
    for (std::size_t s = in.row_begin[r]; s < in.row_begin[r + 1]; ++s) emit(kNaT, r);
  }
}

}  // namespace precuro::series
