#include "core/series_merge.h"

#include <algorithm>
#include <queue>
#include <stdexcept>
#include <vector>

namespace precuro::series {
namespace {

struct cursor {
  std::int64_t time;
  std::size_t row;
  std::size_t sample;  // index into values
  std::size_t end;     // one past the row's last sample
};

// Min-heap order: earlier time first, then earlier row (stability).
struct later {
  bool operator()(const cursor& a, const cursor& b) const noexcept {
    return a.time != b.time ? a.time > b.time : a.row > b.row;
  }
};

void check_range(const merge_input& in) {
  for (std::size_t r = 0; r < in.rows; ++r) {
    const std::size_t n = in.row_begin[r + 1] - in.row_begin[r];
    if (in.start[r] == kNaT || n == 0) continue;
    std::int64_t span = 0;
    std::int64_t last = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(n - 1), in.step, &span) ||
        __builtin_add_overflow(in.start[r], span, &last) || last == kNaT)
      throw std::overflow_error("Overflow in int64 addition");
  }
}

}  // namespace

void merge_rows(const merge_input& in, const merge_output& out) {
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

  std::priority_queue<cursor, std::vector<cursor>, later> heap;
  std::size_t next = 0;
  std::size_t j = 0;
  auto emit = [&](std::int64_t t, std::size_t r, std::size_t s) {
    out.time[j] = t;
    out.row[j] = static_cast<std::int64_t>(r);
    out.value[j] = in.values[s];
    ++j;
  };
  auto admit = [&](std::size_t r) {
    heap.push({in.start[r], r, in.row_begin[r], in.row_begin[r + 1]});
  };

  while (next < pending.size() || !heap.empty()) {
    if (heap.empty()) admit(pending[next++]);
    while (next < pending.size() && in.start[pending[next]] <= heap.top().time) admit(pending[next++]);
    cursor c = heap.top();
    heap.pop();
    if (heap.empty()) {
      // Alone in its time span: copy until the next row starts.
      const std::int64_t limit =
          next < pending.size() ? in.start[pending[next]] : std::numeric_limits<std::int64_t>::max();
      while (c.sample < c.end && c.time < limit) {
        emit(c.time, c.row, c.sample);
        if (++c.sample < c.end) c.time += in.step;
      }
    } else {
      emit(c.time, c.row, c.sample);
      if (++c.sample < c.end) c.time += in.step;
    }
    if (c.sample < c.end) heap.push(c);
  }

  for (std::size_t r = 0; r < in.rows; ++r) {
    if (in.start[r] != kNaT) continue;
    for (std::size_t s = in.row_begin[r]; s < in.row_begin[r + 1]; ++s) emit(kNaT, r, s);
  }
}

}  // namespace precuro::series
