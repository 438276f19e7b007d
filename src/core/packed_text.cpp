#include "core/packed_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

// The number readers are forced inline into the row loop, where a call per
// sample would cost a good part of the parse.
#if defined(__GNUC__)
#define PRECURO_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define PRECURO_ALWAYS_INLINE __forceinline
#else
#define PRECURO_ALWAYS_INLINE inline
#endif

namespace precuro::packed {
namespace {

constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Eight bytes are read as one word, p[0] the low byte; elsewhere the digits
// are read one by one.
constexpr bool kEightAtOnce = std::endian::native == std::endian::little;
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;

std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// How many of the eight bytes in w, from the first, are ASCII digits. With
// the digits turned into 0..9 by the xor, a byte is no digit if it is 0x80 or
// more or if adding 0x76 takes it there; a carry out of a byte only runs
// towards later bytes, past the first non-digit.
int leading_digits(std::uint64_t w) noexcept {
  const std::uint64_t x = w ^ (0x30 * kEachByte);
  const std::uint64_t not_digit = ((x + 0x76 * kEachByte) | x) & (0x80 * kEachByte);
  return not_digit == 0 ? 8 : std::countr_zero(not_digit) / 8;
}

// The value of the first n (< 8) digits of w, which leading_digits counted.
std::uint64_t digits_value(std::uint64_t w, int n) noexcept {
  if (n == 0) return 0;
  const int unused = 8 * (8 - n);
  // Shifting the digits to the top fills the front with zeros: an eight-digit
  // number with leading zeros, combined pairwise in three multiplications.
  std::uint64_t v = ((w - 0x30 * kEachByte) << unused);
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  return v & 0xFFFFFFFFULL;
}

// Digits with at most one point and no exponent, as the database writes its
// readings, whose digits fit a double exactly: the value is then one exact
// integer over one exact power of ten, a single correctly rounded division,
// hence the double from_chars gives (Clinger's fast path). Returns
// one past the number, or nullptr if the text is not of that kind.
PRECURO_ALWAYS_INLINE const char* read_short_decimal(const char* p, const char* end, double& out) noexcept {
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int scale = 0;  // digits after the point
  if (kEightAtOnce && end - p >= 17) {
    // Fewer than eight digits on each side of the point, read eight bytes at
    // a time: at most 14 digits, far below 2^53.
    const int whole = leading_digits(load8(p));
    if (whole == 8) return nullptr;
    mantissa = digits_value(load8(p), whole);
    p += whole;
    if (*p == '.') {
      const std::uint64_t w = load8(p + 1);
      scale = leading_digits(w);
      if (scale == 8) return nullptr;
      if (whole == 0 && scale == 0) return nullptr;
      mantissa = mantissa * static_cast<std::uint64_t>(kExactPowersOfTen[scale]) + digits_value(w, scale);
      p += 1 + scale;
    } else if (whole == 0) {
      return nullptr;
    }
  } else {
    int digits = 0;  // after leading zeros
    bool any = false, point = false;
    for (; p != end; ++p) {
      const char c = *p;
      if (is_digit(c)) {
        any = true;
        if (mantissa != 0 || c != '0') ++digits;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        if (point) ++scale;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (!any || digits > 15 || scale > 22) return nullptr;
  }
  const double m = static_cast<double>(mantissa);  // exact: below 2^53
  const double v = scale == 0 ? m : m / kExactPowersOfTen[scale];
  out = negative ? -v : v;
  return p;
}

// The body of read_number, forced inline into the loop of read_samples,
// where a call per sample would cost a good part of the parse.
PRECURO_ALWAYS_INLINE const char* read_number_inline(const char* first, const char* last, double& out) noexcept {
  const char* p = first;
  // from_chars takes no leading '+'; the interpreter does, but only before a
  // digit or a point ("+-1" is not a number).
  if (p != last && *p == '+') ++p;
  const char* lead = p != last && *p == '-' && p == first ? p + 1 : p;
  // A first digit or point also rules out the "inf" and "nan" spellings,
  // which from_chars would take but which are the interpreter's to read.
  if (lead == last || !(is_digit(*lead) || *lead == '.')) return nullptr;
  const char* stop = read_short_decimal(p, last, out);
  if (stop == nullptr || (stop != last && *stop != ' ')) {
    // Out of range (1e400, 1e-400) is left to the interpreter, which gives
    // inf or 0 where from_chars reports an error.
    auto [ptr, ec] = std::from_chars(p, last, out, std::chars_format::general);
    if (ec != std::errc() || (ptr != last && *ptr != ' ')) return nullptr;
    stop = ptr;
  }
  // Tested on the text, not on the value, so that nothing waits for the
  // division above; five nines after the leading zeros are rare in readings.
  const char* digits = lead;
  while (digits != stop && *digits == '0') ++digits;
  if (stop - digits >= 5 && std::memcmp(digits, "99999", 5) == 0 &&
      is_nines_marker(std::string_view(first, static_cast<std::size_t>(stop - first))))
    return nullptr;
  return stop;
}

}  // namespace

const char* read_number(const char* first, const char* last, double& out) noexcept {
  return read_number_inline(first, last, out);
}

bool is_nines_marker(std::string_view tok) noexcept {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t i = 0, end = tok.size();
  while (i < end && space(tok[i])) ++i;
  while (end > i && space(tok[end - 1])) --end;
  if (i < end && (tok[i] == '+' || tok[i] == '-')) ++i;
  while (i < end && tok[i] == '0') ++i;
  const std::size_t nines = i;
  while (i < end && tok[i] == '9') ++i;
  if (i - nines < 5) return false;
  if (i == end) return true;
  if (tok[i] != '.') return false;
  for (++i; i < end; ++i)
    if (tok[i] != '0' && tok[i] != '9') return false;
  return true;
}

bool is_null_marker(std::string_view tok) noexcept {
  return tok.empty() || tok.find("NULL") != std::string_view::npos || tok.find("null") != std::string_view::npos ||
         is_nines_marker(tok);
}

token classify_token(std::string_view tok) noexcept {
  if (tok.empty()) return {token_kind::null_marker, 0.0};
  const char* end = tok.data() + tok.size();
  double d = 0.0;
  if (read_number(tok.data(), end, d) == end) return {token_kind::value, d};
  if (is_null_marker(tok)) return {token_kind::null_marker, 0.0};
  return {token_kind::other, 0.0};
}

namespace {

// Stores one token that read_number did not take.
void put_token(std::string_view tok, std::size_t j, std::size_t row, std::size_t offset, float* out,
               samples_read& result) {
  const token t = classify_token(tok);
  switch (t.kind) {
    case token_kind::value:
      out[j] = to_float32(t.value);
      if (std::isinf(out[j])) result.float32_overflow.push_back(t.value);
      break;
    case token_kind::null_marker: out[j] = kMissing; break;
    case token_kind::other:
      result.deferred.push_back({j, row, offset, tok.size()});
      out[j] = kMissing;
      break;
  }
}

// Byte counters summed every 255 bytes vectorise to whole registers of
// compares, where std::count widens every byte to a 64-bit counter.
std::size_t count_spaces(const char* p, std::size_t n) noexcept {
  std::size_t total = 0;
  while (n > 0) {
    const std::size_t block = n < 255 ? n : 255;
    unsigned char in_block = 0;
    for (std::size_t i = 0; i < block; ++i) in_block = static_cast<unsigned char>(in_block + (p[i] == ' '));
    total += in_block;
    p += block;
    n -= block;
  }
  return total;
}

}  // namespace

std::vector<std::size_t> sample_offsets(const cell* cells, std::size_t n, bool split,
                                        const core::stop_check& interrupt) {
  std::vector<std::size_t> offsets(n + 1);
  std::size_t total = 0;
  std::size_t scanned = 0;
  for (std::size_t r = 0; r < n; ++r) {
    offsets[r] = total;
    total += 1;
    if (split && cells[r].data != nullptr) {
      total += count_spaces(cells[r].data, cells[r].size);
      scanned += cells[r].size;
      if (scanned >= core::kBytesBetweenChecks) {
        interrupt.throw_if_requested();
        scanned = 0;
      }
    }
  }
  offsets[n] = total;
  return offsets;
}

samples_read read_samples(const cell* cells, std::size_t n, bool split, const std::uint32_t* rows, std::size_t count,
                          float* out, const core::stop_check& interrupt) {
  samples_read result;
  std::vector<std::size_t> next(n, 0);  // byte offset of each row's next token
  core::in_chunks(count, interrupt, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) {
      const std::size_t r = rows[j];
      const cell& c = cells[r];
      if (c.data == nullptr) {
        out[j] = kMissing;
        continue;
      }
      if (!split) {
        put_token(std::string_view(c.data, c.size), j, r, 0, out, result);
        continue;
      }
      const char* const end = c.data + c.size;
      const char* const p = c.data + next[r];
      double d = 0.0;
      const char* stop = read_number_inline(p, end, d);
      if (stop != nullptr) {
        out[j] = to_float32(d);
        if (std::isinf(out[j])) result.float32_overflow.push_back(d);
      } else {
        stop = static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
        if (stop == nullptr) stop = end;
        put_token(std::string_view(p, static_cast<std::size_t>(stop - p)), j, r, next[r], out, result);
      }
      next[r] = static_cast<std::size_t>(stop - c.data) + 1;
    }
  });
  return result;
}

}  // namespace precuro::packed
