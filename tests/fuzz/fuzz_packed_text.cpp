// libFuzzer target for the day-text tokenizer, the number parser and the
// merge of rows by time, in the order split_lines runs them.
//
// The first byte picks split or unsplit mode (bit 0), how many start times
// there are beside the cells (bits 1-2: as many, one fewer, one more) and
// the step between samples (the bits above); the rest is one or more cells
// separated by '\n'. Besides the sanitizers' findings, it checks what the
// parser promises: one sample per token, deferred tokens inside their cell,
// a parsed value equal to strtod's reading of the same token; and what the
// merge promises: a refusal of starts that do not match the rows, and else
// every sample once, in time order. The day count of each cell is checked
// against its tokens, as availability counts a day.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <stdexcept>

#include "core/packed_text.h"
#include "core/series_merge.h"

using namespace precuro::packed;
using precuro::series::kNaT;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_token(std::string_view tok) {
  const token t = classify_token(tok);
  // The row reader's fast path must agree with the token classifier.
  double fast = 0.0;
  const char* stop = read_number(tok.data(), tok.data() + tok.size(), fast);
  if (stop != nullptr && tok.find(' ') == std::string_view::npos) {
    if (stop != tok.data() + tok.size()) fail("read_number stopped inside a token");
    if (t.kind != token_kind::value || !(fast == t.value || (std::isnan(fast) && std::isnan(t.value))))
      fail("read_number and classify_token disagree");
  }
  if (t.kind != token_kind::value) return;
  std::string z(tok);
  if (z[0] == '+') z.erase(0, 1);
  char* end = nullptr;
  const double expected = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) fail("fast grammar accepted what strtod does not read whole");
  if (!(expected == t.value) && !(std::isnan(expected) && std::isnan(t.value))) fail("value differs from strtod");
  if (is_null_marker(tok)) fail("a null marker parsed as a value");
}

// count_day against the tokens one by one: samples, those that are no null
// marker, and the longest run of markers, the day's missing tail included.
void check_day_count(std::string_view s, std::size_t per_day) {
  std::size_t samples = 0, present = 0, run = 0, longest = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sp = s.find(' ', pos);
    ++samples;
    if (is_null_marker(s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos))) {
      ++run;
    } else {
      ++present;
      longest = run > longest ? run : longest;
      run = 0;
    }
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  if (samples < per_day) run += per_day - samples;
  longest = run > longest ? run : longest;
  const day_count c = count_day(s, per_day);
  if (c.samples != samples || c.present != present || c.longest_gap != longest) fail("a day count differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool split = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<cell> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    // An empty cell between two newlines stands for a cell without text.
    if (end == start && nl != std::string::npos)
      cells.push_back({nullptr, 0});
    else
      cells.push_back({text.data() + start, end - start});
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  const std::vector<std::size_t> offsets = sample_offsets(cells.data(), cells.size(), split);
  if (offsets.size() != cells.size() + 1) fail("row offsets");
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const std::size_t n = offsets[r + 1] - offsets[r];
    std::size_t expected = 1;
    if (split && cells[r].data != nullptr)
      for (std::size_t i = 0; i < cells[r].size; ++i) expected += cells[r].data[i] == ' ';
    if (n != expected) fail("one sample per token");
  }
  // Start times from the cells' first bytes: few distinct ones, so rows
  // overlap and tie; a cell without text has none (NaT).
  const std::size_t starts = (data[0] >> 1 & 3) == 1   ? cells.size() - 1
                             : (data[0] >> 1 & 3) == 2 ? cells.size() + 1
                                                       : cells.size();
  std::vector<std::int64_t> start_time(starts);
  for (std::size_t r = 0; r < starts; ++r)
    start_time[r] = r < cells.size() && cells[r].data != nullptr && cells[r].size > 0
                        ? static_cast<std::int64_t>(static_cast<unsigned char>(cells[r].data[0]) % 4)
                        : kNaT;
  const std::int64_t step = 1 + (data[0] >> 3);
  std::vector<std::int64_t> times(offsets.back());
  std::vector<std::uint32_t> rows(offsets.back());
  try {
    precuro::series::merge_rows({start_time.data(), start_time.size(), offsets.data(), cells.size(), step},
                                {times.data(), rows.data()});
    if (starts != cells.size()) fail("starts of another length were taken");
  } catch (const std::invalid_argument&) {
    if (starts == cells.size()) fail("matching starts were refused");
    return 0;
  }
  std::vector<std::size_t> seen(cells.size(), 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] >= cells.size()) fail("merged row out of range");
    const std::size_t r = rows[j];
    const std::int64_t expected =
        start_time[r] == kNaT ? kNaT : start_time[r] + static_cast<std::int64_t>(seen[r]) * step;
    if (times[j] != expected) fail("sample time is not start + position * step");
    if (j > 0 && times[j - 1] != kNaT && (times[j] == kNaT ? false : times[j] < times[j - 1]))
      fail("samples out of time order");
    if (j > 0 && times[j - 1] == kNaT && times[j] != kNaT) fail("NaT before a time");
    ++seen[r];
  }
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (seen[r] != offsets[r + 1] - offsets[r]) fail("a row's samples merged more or less than once");
  // Read in merge order, as split_lines does.
  std::vector<float> values(rows.size());
  const samples_read read = read_samples(cells.data(), cells.size(), split, rows.data(), rows.size(), values.data());
  std::size_t previous = 0;
  for (const deferred_token& d : read.deferred) {
    if (d.row >= cells.size() || cells[d.row].data == nullptr) fail("deferred row");
    if (d.offset + d.length > cells[d.row].size) fail("deferred range");
    if (d.sample >= rows.size() || rows[d.sample] != d.row) fail("deferred sample");
    if (d.sample < previous) fail("deferred tokens out of output order");
    previous = d.sample;
    if (!std::isnan(values[d.sample])) fail("deferred sample holds a value");
  }
  // Every sample holds what its own token classifies as, whichever road
  // the reader took for it (row at a time or sample by sample).
  std::vector<std::size_t> next_byte(cells.size(), 0);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const cell& c = cells[rows[j]];
    if (c.data == nullptr) {
      if (!std::isnan(values[j])) fail("a cell without text read as a value");
      continue;
    }
    const std::string_view s(c.data, c.size);
    std::string_view tok = s;
    if (split) {
      const std::size_t from = next_byte[rows[j]];
      const std::size_t sp = s.find(' ', from);
      tok = s.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from);
      next_byte[rows[j]] = from + tok.size() + 1;
    }
    const token t = classify_token(tok);
    const float expected = t.kind == token_kind::value ? to_float32(t.value) : std::numeric_limits<float>::quiet_NaN();
    if (std::memcmp(&values[j], &expected, sizeof expected) != 0 && !(std::isnan(values[j]) && std::isnan(expected)))
      fail("a sample differs from its token's value");
  }
  for (const cell& c : cells) {
    if (c.data == nullptr) continue;
    const std::string_view s(c.data, c.size);
    check_day_count(s, static_cast<std::size_t>(step));
    if (!split) {
      check_token(s);
      continue;
    }
    std::size_t pos = 0;
    for (;;) {
      const std::size_t sp = s.find(' ', pos);
      check_token(s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
  }
  return 0;
}
