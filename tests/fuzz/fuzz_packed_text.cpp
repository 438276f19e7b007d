// libFuzzer target for the day-text tokenizer and number parser.
//
// The first byte picks split or unsplit mode; the rest is one or more cells
// separated by '\n'. Besides the sanitizers' findings, it checks what the
// parser promises: one sample per token, deferred tokens inside their cell,
// and a parsed value equal to strtod's reading of the same token.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/packed_text.h"

using namespace precuro::packed;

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
  // Read in row order, the simplest order a merge can ask for.
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < cells.size(); ++r) rows.insert(rows.end(), offsets[r + 1] - offsets[r], std::uint32_t(r));
  std::vector<float> values(rows.size());
  const samples_read read = read_samples(cells.data(), cells.size(), split, rows.data(), rows.size(), values.data());
  std::size_t previous = 0;
  for (const deferred_token& d : read.deferred) {
    if (d.row >= cells.size() || cells[d.row].data == nullptr) fail("deferred row");
    if (d.offset + d.length > cells[d.row].size) fail("deferred range");
    if (d.sample < offsets[d.row] || d.sample >= offsets[d.row + 1]) fail("deferred sample");
    if (d.sample < previous) fail("deferred tokens out of output order");
    previous = d.sample;
    if (!std::isnan(values[d.sample])) fail("deferred sample holds a value");
  }
  for (const cell& c : cells) {
    if (c.data == nullptr) continue;
    const std::string_view s(c.data, c.size);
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
