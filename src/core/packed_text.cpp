#include "core/packed_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/space_mask.h"

// The number readers are forced inline into the row loop, where a call per
// sample would cost a good part of the parse.
#if defined(__GNUC__)
#define PRECURO_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define PRECURO_ALWAYS_INLINE __forceinline
#else
#define PRECURO_ALWAYS_INLINE inline
#endif
#if defined(__GNUC__)
#define PRECURO_NEVER_INLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define PRECURO_NEVER_INLINE __declspec(noinline)
#else
#define PRECURO_NEVER_INLINE
#endif

namespace precuro::packed {
namespace {

constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 99999 * 10^k: a decimal of at most eight digits with k after the point
// is below 99999 exactly when its digits, read as an integer, are below this.
constexpr std::uint64_t kNinesTimesPowersOfTen[] = {99999ULL,       999990ULL,       9999900ULL,
                                                    99999000ULL,    999990000ULL,    9999900000ULL,
                                                    99999000000ULL, 999990000000ULL, 9999900000000ULL};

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

// The number that eight digit values 0..9 make, byte 0 the first digit,
// combined pairwise in three multiplications.
std::uint64_t eight_digits(std::uint64_t v) noexcept {
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  return v & 0xFFFFFFFFULL;
}

// The value of the first n (< 8) digits of w, which leading_digits counted.
std::uint64_t digits_value(std::uint64_t w, int n) noexcept {
  if (n == 0) return 0;
  // Shifting the digits to the top fills the front with zeros: an eight-digit
  // number with leading zeros.
  return eight_digits((w - 0x30 * kEachByte) << (8 * (8 - n)));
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

namespace {

// The missing tokens of a day, met in the order of their index (the number
// of spaces before them): how many, and their runs.
struct missing_tokens {
  std::size_t count = 0, run = 0, longest = 0;
  std::size_t last = 0;  // index of the last one, when count > 0

  void add(std::size_t index) noexcept {
    if (count > 0 && index == last) return;
    run = count > 0 && index == last + 1 ? run + 1 : 1;
    if (run > longest) longest = run;
    last = index;
    ++count;
  }
};

std::size_t ones(std::uint64_t v) noexcept {
#if defined(__x86_64__) && !defined(__POPCNT__)
  // Without the popcnt instruction (not in x86-64's baseline), std::popcount
  // is a call into the compiler's runtime: the same sum, inline.
  v -= (v >> 1) & 0x5555555555555555ULL;
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::size_t>((v * 0x0101010101010101ULL) >> 56);
#else
  return static_cast<std::size_t>(std::popcount(v));
#endif
}

}  // namespace

day_count count_day(std::string_view text, std::size_t samples_per_day) noexcept {
  // The bytes are sorted 64 at a time into bit masks, and a token is one
  // more than the spaces before it. A token can be a null marker only where
  // two spaces stand in a row (an empty token), or it holds an 'N' or 'n'
  // (NULL, null) or five '9's in a row (the nines): only those tokens are
  // read, each once, so that a day costs its masks and its markers.
  const char* const p = text.data();
  const std::size_t n = text.size();
  missing_tokens missing;
  if (n == 0 || p[0] == ' ') missing.add(0);  // an empty first token
  std::size_t spaces = 0;                     // before the chunk
  std::size_t examined = 0;                   // index of the last token read, when read_one
  bool read_one = false;
  std::uint64_t spaces_before = 0, nines_before = 0;  // the masks of the chunk before
  char last_chunk[64];
  for (std::size_t at = 0; at < n; at += 64) {
    const char* chunk = p + at;
    if (n - at < 64) {  // the bytes past the text are zeros: none of those sought
      std::memset(last_chunk, 0, sizeof last_chunk);
      std::memcpy(last_chunk, chunk, n - at);
      chunk = last_chunk;
    }
    const std::uint64_t space = space_mask(chunk), letter_n = byte_mask(chunk, 'n', 0x20), nine = byte_mask(chunk, '9');
    // Bit i: a space at i and at i - 1; five nines that end at i.
    const std::uint64_t empty = space & (space << 1 | spaces_before >> 63);
    const std::uint64_t nines = nine & (nine << 1 | nines_before >> 63) & (nine << 2 | nines_before >> 62) &
                                (nine << 3 | nines_before >> 61) & (nine << 4 | nines_before >> 60);
    for (std::uint64_t marks = empty | letter_n | nines; marks != 0; marks &= marks - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(marks));
      const std::size_t index = spaces + ones(space & ((std::uint64_t{1} << bit) - 1));
      if ((empty >> bit) & 1) {
        missing.add(index);  // the empty token between the two spaces
        continue;
      }
      if (read_one && index == examined) continue;
      read_one = true;
      examined = index;
      std::size_t first = at + bit, last = at + bit;
      while (first > 0 && p[first - 1] != ' ') --first;
      while (last < n && p[last] != ' ') ++last;
      if (is_null_marker(std::string_view(p + first, last - first))) missing.add(index);
    }
    spaces += ones(space);
    spaces_before = space;
    nines_before = nine;
  }
  if (n > 0 && p[n - 1] == ' ') missing.add(spaces);  // an empty last token

  day_count c;
  c.samples = spaces + 1;
  c.present = c.samples - missing.count;
  c.longest_gap = missing.longest;
  // The run open at the end goes on over the samples the day lacks.
  std::size_t open = missing.count > 0 && missing.last == spaces ? missing.run : 0;
  if (c.samples < samples_per_day) open += samples_per_day - c.samples;
  if (open > c.longest_gap) c.longest_gap = open;
  return c;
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

// Digits with at most one point, eight bytes or fewer after an optional '-',
// as the database writes most readings: one word holds the token. `length`
// runs up to the token's space; nine bytes from `s` must be readable. The
// value is the one read_number gives, one exact integer over one exact power
// of ten. false, with `out` unspecified, for any other token, and for a
// magnitude of 99999 or more, which may be the nines marker: those take the
// general road. Every step is free of branches that depend on the token's
// shape, since readings of 3 and 4 digits before the point alternate at
// random and a mispredicted branch per token would cost more than the parse.
PRECURO_ALWAYS_INLINE bool read_word_decimal(const char* s, std::size_t length, double& out) noexcept {
  const bool negative = *s == '-';
  const char* const p = s + static_cast<std::size_t>(negative);
  const std::size_t n = length - static_cast<std::size_t>(negative);
  if (n - 1 >= 8) return false;  // none, or more than eight bytes
  // Digits become 0..9 and the point 0x1E; every other byte stays above 9.
  std::uint64_t w = load8(p) ^ (0x30 * kEachByte);
  const std::uint64_t in_token = ~std::uint64_t{0} >> (64 - 8 * n);
  // The lowest zero byte of x is the first point exactly; flags above it
  // may be false and are not looked at.
  const std::uint64_t x = w ^ (0x1E * kEachByte);
  const std::uint64_t point = (x - kEachByte) & ~x & (0x80 * kEachByte) & in_token;
  std::size_t digits = n;
  int scale = 0;
  if (point != 0) {
    const int at = std::countr_zero(point) >> 3;
    const std::uint64_t before = (std::uint64_t{1} << (8 * at)) - 1;
    w = (w & before) | ((w >> 8) & ~before);  // the point taken out
    digits = n - 1;
    scale = static_cast<int>(digits) - at;
  }
  if (digits == 0) return false;
  // The digits moved to the top: the bytes below are leading zeros.
  const std::uint64_t v = w << (64 - 8 * digits);
  // A second point, a sign or any other byte is above 9 here.
  if ((((v + 0x76 * kEachByte) | v) & (0x80 * kEachByte)) != 0) return false;
  // Magnitudes from 99999 on may be the nines marker: the test is made on
  // the integers, exactly, so that the parse of the next token need not
  // wait for this division.
  const std::uint64_t digits_value = eight_digits(v);
  if (digits_value >= kNinesTimesPowersOfTen[scale]) return false;
  const double magnitude = static_cast<double>(digits_value) / kExactPowersOfTen[scale];
  out = negative ? -magnitude : magnitude;
  return true;
}

// The reader of one call: where each row's next token starts, and what the
// caller has to decide.
class sample_reader {
 public:
  sample_reader(const cell* cells, std::size_t n, float* out) : cells_(cells), out_(out), next_(n, 0) {}

  // Sample j is the next one of row r, which is read as it comes: the token
  // is parsed up to its space, or cut at its space if it is no plain number.
  void one(std::size_t j, std::size_t r) {
    const cell& c = cells_[r];
    if (c.data == nullptr) {
      out_[j] = kMissing;
      return;
    }
    const char* const end = c.data + c.size;
    const char* const tok = c.data + next_[r];
    double d = 0.0;
    const char* stop = read_number_inline(tok, end, d);
    if (stop != nullptr) {
      store(j, d);
    } else {
      stop = static_cast<const char*>(std::memchr(tok, ' ', static_cast<std::size_t>(end - tok)));
      if (stop == nullptr) stop = end;
      put(std::string_view(tok, static_cast<std::size_t>(stop - tok)), j, r, next_[r]);
    }
    next_[r] = static_cast<std::size_t>(stop - c.data) + 1;
  }

  // Sample j is the whole cell of row r.
  void whole(std::size_t j, std::size_t r) {
    const cell& c = cells_[r];
    if (c.data == nullptr)
      out_[j] = kMissing;
    else
      put(std::string_view(c.data, c.size), j, r, 0);
  }

  // The next `count` samples of row r go to out[j], out[j + stride], ...
  // The ends of the tokens come from the masks of the spaces ahead, so the
  // numbers are parsed independently of each other.
  // Kept out of the caller's loop, whose state would crowd the registers
  // this loop needs.
  PRECURO_NEVER_INLINE void run(std::size_t r, std::size_t count, std::size_t j, std::size_t stride) {
    const cell& c = cells_[r];
    if (c.data == nullptr) {
      for (std::size_t k = 0; k < count; ++k) out_[j + k * stride] = kMissing;
      return;
    }
    const char* const begin = c.data;
    const char* const end = begin + c.size;
    std::size_t at = next_[r];
    // The spaces not yet passed in the 64 bytes from `block` on; the end of
    // the text counts as one. `block` stays within the text while tokens
    // are left, so no mask is made beyond it.
    const char* block = begin + at;
    std::uint64_t spaces = spaces_from(block, end);
    for (std::size_t k = 0; k < count; ++k, j += stride) {
      while (spaces == 0) {
        block += 64;
        spaces = spaces_from(block, end);
      }
      const char* const tok = begin + at;
      const char* const stop = block + std::countr_zero(spaces);
      spaces &= spaces - 1;
      double d = 0.0;
      if (end - tok >= 9 && read_word_decimal(tok, static_cast<std::size_t>(stop - tok), d))
        out_[j] = to_float32(d);
      else
        other_token(tok, stop, end, j, r, at);
      at = static_cast<std::size_t>(stop - begin) + 1;
    }
    next_[r] = at;
  }

  // What the caller decides, in output order.
  samples_read finish() {
    samples_read result;
    auto by_sample = [](const auto& a, const auto& b) { return a.sample < b.sample; };
    std::sort(deferred_.begin(), deferred_.end(), by_sample);
    std::sort(overflow_.begin(), overflow_.end(), by_sample);
    result.deferred = std::move(deferred_);
    result.float32_overflow.reserve(overflow_.size());
    for (const overflowing& o : overflow_) result.float32_overflow.push_back(o.value);
    return result;
  }

 private:
  struct overflowing {
    std::size_t sample;
    double value;
  };

  // A token of run() that is no short plain decimal; `at` is its offset.
  PRECURO_NEVER_INLINE void other_token(const char* tok, const char* stop, const char* end, std::size_t j,
                                        std::size_t r, std::size_t at) {
    double d = 0.0;
    if (stop - tok == 4 && std::memcmp(tok, "NULL", 4) == 0)
      out_[j] = kMissing;
    else if (read_number_inline(tok, end, d) != nullptr)  // it stops at `stop`
      store(j, d);
    else
      put(std::string_view(tok, static_cast<std::size_t>(stop - tok)), j, r, at);
  }

  static std::uint64_t spaces_from(const char* block, const char* end) noexcept {
    if (end - block >= 64) return space_mask(block);
    char tail[64] = {};
    const auto left = static_cast<std::size_t>(end - block);
    std::memcpy(tail, block, left);
    return space_mask(tail) | std::uint64_t{1} << left;
  }

  void store(std::size_t j, double d) {
    out_[j] = to_float32(d);
    if (std::isinf(out_[j])) overflow_.push_back({j, d});
  }

  // Stores one token that the number readers did not take.
  void put(std::string_view tok, std::size_t j, std::size_t row, std::size_t offset) {
    const token t = classify_token(tok);
    switch (t.kind) {
      case token_kind::value: store(j, t.value); break;
      case token_kind::null_marker: out_[j] = kMissing; break;
      case token_kind::other:
        deferred_.push_back({j, row, offset, tok.size()});
        out_[j] = kMissing;
        break;
    }
  }

  const cell* cells_;
  float* out_;
  std::vector<std::size_t> next_;  // byte offset of each row's next token
  std::vector<deferred_token> deferred_;
  std::vector<overflowing> overflow_;
};

// Rows that take turns in the output: `rows` distinct rows, each followed
// by the next `rows` positions later, for `rounds` whole rounds. One row
// running alone is a group of one.
struct turns {
  std::size_t rows = 0;
  std::size_t rounds = 0;
};

// The most rows that take turns in a group: as many as the merge keeps
// level together.
constexpr std::size_t kMostTurns = 16;

turns turns_at(const std::uint32_t* rows, std::size_t j, std::size_t limit) noexcept {
  std::size_t period = 0;
  for (std::size_t s = 1; s <= kMostTurns && j + s < limit; ++s)
    if (rows[j + s] == rows[j]) {
      period = s;
      break;
    }
  if (period == 0) return {};
  for (std::size_t a = 1; a < period; ++a)
    for (std::size_t b = 0; b < a; ++b)
      if (rows[j + a] == rows[j + b]) return {};
  std::size_t k = j + period;
  while (k < limit && rows[k] == rows[k - period]) ++k;
  return {period, (k - j) / period};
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

// Rows that take turns for a while (one series alone, or several level
// series) are read a row at a time, token after token; what the merge
// interleaves otherwise is read sample by sample, a stretch at a time. No
// step is longer than the samples between two stop checks.
shared_reading::shared_reading(const cell* cells, std::size_t n, const std::size_t* row_begin,
                               const std::uint32_t* rows, std::size_t count, float* out)
    : cells_(cells), n_(n), rows_(rows), out_(out) {
  constexpr std::size_t kFewestRounds = 4;
  constexpr std::size_t kStretch = 64;
  // Samples of a row read so far, and how many rows are partly read: a cut
  // between two pieces needs none.
  std::vector<std::size_t> read(row_begin != nullptr ? n : 0, 0);
  std::size_t open = 0;
  auto reads = [&](std::size_t r, std::size_t samples) {
    if (row_begin == nullptr) return;
    if (read[r] == 0) ++open;
    read[r] += samples;
    if (read[r] == row_begin[r + 1] - row_begin[r]) --open;
  };
  std::size_t piece_start = 0;
  std::size_t j = 0;
  while (j < count) {
    const std::size_t limit = std::min(count, j + core::kSamplesBetweenChecks);
    const turns group = turns_at(rows, j, limit);
    if (group.rounds >= kFewestRounds) {
      steps_.push_back({j, group.rows, group.rounds});
      for (std::size_t i = 0; i < group.rows; ++i) reads(rows[j + i], group.rounds);
      j += group.rounds * group.rows;
    } else {
      const std::size_t stop = std::min(limit, j + kStretch);
      steps_.push_back({j, 0, stop - j});
      for (; j < stop; ++j) reads(rows[j], 1);
    }
    if (row_begin != nullptr && open == 0 && j - piece_start >= kSmallestPiece) {
      pieces_.push_back(steps_.size());
      piece_start = j;
    }
  }
  if (pieces_.empty() || pieces_.back() != steps_.size()) pieces_.push_back(steps_.size());
}

samples_read shared_reading::take(const core::stop_check& interrupt, std::size_t most) {
  sample_reader reader(cells_, n_, out_);
  std::size_t unchecked = 0;
  for (std::size_t taken = 0; taken < most; ++taken) {
    const std::size_t p = next_piece_.fetch_add(1);
    if (p >= pieces_.size()) break;
    for (std::size_t k = p == 0 ? 0 : pieces_[p - 1]; k < pieces_[p]; ++k) {
      const step& s = steps_[k];
      if (s.rows == 0) {
        for (std::size_t j = s.first; j < s.first + s.samples; ++j) reader.one(j, rows_[j]);
        unchecked += s.samples;
      } else {
        for (std::size_t i = 0; i < s.rows; ++i) reader.run(rows_[s.first + i], s.samples, s.first + i, s.rows);
        unchecked += s.rows * s.samples;
      }
      if (unchecked >= core::kSamplesBetweenChecks) {
        interrupt.throw_if_requested();
        unchecked = 0;
      }
    }
  }
  return reader.finish();
}

samples_read merged(samples_read a, samples_read b) {
  samples_read both;
  both.deferred.resize(a.deferred.size() + b.deferred.size());
  std::merge(a.deferred.begin(), a.deferred.end(), b.deferred.begin(), b.deferred.end(), both.deferred.begin(),
             [](const deferred_token& x, const deferred_token& y) { return x.sample < y.sample; });
  both.float32_overflow = std::move(a.float32_overflow);
  both.float32_overflow.insert(both.float32_overflow.end(), b.float32_overflow.begin(), b.float32_overflow.end());
  return both;
}

samples_read read_samples(const cell* cells, std::size_t n, bool split, const std::uint32_t* rows, std::size_t count,
                          float* out, const core::stop_check& interrupt) {
  if (split) return shared_reading(cells, n, nullptr, rows, count, out).take(interrupt);
  sample_reader reader(cells, n, out);
  core::in_chunks(count, interrupt, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) reader.whole(j, rows[j]);
  });
  return reader.finish();
}

}  // namespace precuro::packed
