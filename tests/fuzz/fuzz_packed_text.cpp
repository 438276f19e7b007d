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

  const unpacked u = unpack(cells.data(), cells.size(), split);
  if (u.row_begin.size() != cells.size() + 1 || u.row_begin.back() != u.values.size()) fail("row offsets");
  for (std::size_t r = 0; r < cells.size(); ++r) {
    const std::size_t n = u.row_begin[r + 1] - u.row_begin[r];
    std::size_t expected = 1;
    if (split && cells[r].data != nullptr)
      for (std::size_t i = 0; i < cells[r].size; ++i) expected += cells[r].data[i] == ' ';
    if (n != expected) fail("one sample per token");
  }
  for (const deferred_token& d : u.deferred) {
    if (d.row >= cells.size() || cells[d.row].data == nullptr) fail("deferred row");
    if (d.offset + d.length > cells[d.row].size) fail("deferred range");
    if (d.sample < u.row_begin[d.row] || d.sample >= u.row_begin[d.row + 1]) fail("deferred sample");
    if (!std::isnan(u.values[d.sample])) fail("deferred sample holds a value");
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
