#include "core/packed_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace precuro::packed {
namespace {

constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_number_char(char c) noexcept {
  return is_digit(c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

}  // namespace

bool is_nines_marker(std::string_view tok) noexcept {
  std::size_t i = 0;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) ++i;
  if (tok.compare(i, 5, "99999") != 0) return false;
  i += 5;
  if (i == tok.size()) return true;
  if (tok[i] != '.') return false;
  for (++i; i < tok.size(); ++i) {
    if (tok[i] != '0') return false;
  }
  return true;
}

bool is_null_marker(std::string_view tok) noexcept {
  return tok.empty() || tok.find("NULL") != std::string_view::npos ||
         tok.find("null") != std::string_view::npos || is_nines_marker(tok);
}

token classify_token(std::string_view tok) noexcept {
  if (tok.empty()) return {token_kind::null_marker, 0.0};
  bool numeric = true;
  for (char c : tok) {
    if (!is_number_char(c)) {
      numeric = false;
      break;
    }
  }
  if (!numeric) {
    if (tok.find("NULL") != std::string_view::npos || tok.find("null") != std::string_view::npos)
      return {token_kind::null_marker, 0.0};
    return {token_kind::other, 0.0};
  }
  if (is_nines_marker(tok)) return {token_kind::null_marker, 0.0};

  const char* first = tok.data();
  const char* last = first + tok.size();
  // from_chars takes no leading '+'; the interpreter does, but only before a
  // digit or a point ("+-1" is not a number).
  if (*first == '+') {
    if (tok.size() < 2 || !(is_digit(first[1]) || first[1] == '.')) return {token_kind::other, 0.0};
    ++first;
  }
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  // Out of range (1e400, 1e-400) is left to the interpreter, which gives
  // inf or 0 where from_chars reports an error.
  if (ec != std::errc() || ptr != last) return {token_kind::other, 0.0};
  return {token_kind::value, d};
}

namespace {

// Parses one token into `out`; records it for the interpreter if needed.
inline void put_token(std::string_view tok, std::size_t row, std::size_t offset, unpacked& u) {
  const token t = classify_token(tok);
  switch (t.kind) {
    case token_kind::value: {
      const float f = to_float32(t.value);
      if (std::isinf(f)) u.float32_overflow = true;
      u.values.push_back(f);
      break;
    }
    case token_kind::null_marker:
      u.values.push_back(kMissing);
      break;
    case token_kind::other:
      u.deferred.push_back({u.values.size(), row, offset, tok.size()});
      u.values.push_back(kMissing);
      break;
  }
}

std::size_t count_tokens(const cell* cells, std::size_t n) {
  std::size_t total = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const cell& c = cells[r];
    if (c.data == nullptr) {
      ++total;
      continue;
    }
    total += 1;
    const char* p = c.data;
    const char* end = c.data + c.size;
    while ((p = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++total;
      ++p;
    }
  }
  return total;
}

}  // namespace

unpacked unpack(const cell* cells, std::size_t n, bool split) {
  unpacked u;
  u.row_begin.reserve(n + 1);
  // Counting first keeps the value buffer at its final size: no regrowth
  // copies of a buffer that can hold millions of samples.
  u.values.reserve(split ? count_tokens(cells, n) : n);
  for (std::size_t r = 0; r < n; ++r) {
    u.row_begin.push_back(u.values.size());
    const cell& c = cells[r];
    if (c.data == nullptr) {
      u.values.push_back(kMissing);
      continue;
    }
    const std::string_view text(c.data, c.size);
    if (!split) {
      put_token(text, r, 0, u);
      continue;
    }
    std::size_t pos = 0;
    for (;;) {
      const std::size_t sp = text.find(' ', pos);
      const std::size_t end = sp == std::string_view::npos ? text.size() : sp;
      put_token(text.substr(pos, end - pos), r, pos, u);
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
  }
  u.row_begin.push_back(u.values.size());
  return u;
}

}  // namespace precuro::packed
