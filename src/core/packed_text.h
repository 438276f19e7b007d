// Packed day texts: the samples of one period written as numbers separated by
// single spaces, with the database's null markers among them.
//
// Contracts
// - Nothing here touches the interpreter; the functions may run without the GIL.
// - classify_token and the marker tests neither allocate nor throw.
// - unpack allocates the returned vectors and throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace precuro::packed {

enum class token_kind : std::uint8_t {
  value,        // a number in the fast grammar; `value` holds it
  null_marker,  // a missing sample
  other,        // outside the fast grammar: the interpreter's float() decides
};

struct token {
  token_kind kind;
  double value;
};

// A missing sample is the empty token, a token holding "NULL" or "null"
// anywhere, or the value 99999 written whole (optional sign, optionally a
// decimal point and zeros). A reading that merely contains the digits
// 99999, such as 199999.5, is a real value.
bool is_nines_marker(std::string_view tok) noexcept;
bool is_null_marker(std::string_view tok) noexcept;

// Fast grammar: optional sign, digits with an optional decimal point, an
// optional exponent, all ASCII, within the range of a double. Tokens such as
// "1_000", "inf", "nan", " 1" or "1e400" are reported as `other` so that the
// caller can hand them to the interpreter, whose acceptance is the contract.
token classify_token(std::string_view tok) noexcept;

// The value stored for a sample: the parsed double rounded to float32.
inline float to_float32(double d) noexcept { return static_cast<float>(d); }

// One cell of the value column: its UTF-8 bytes, or no text at all
// (data == nullptr) for a cell holding something other than text.
struct cell {
  const char* data;
  std::size_t size;
};

// A token that `classify_token` left to the interpreter.
struct deferred_token {
  std::size_t sample;  // index into unpacked::values
  std::size_t row;
  std::size_t offset;  // byte range within the row's text
  std::size_t length;
};

struct unpacked {
  std::vector<float> values;          // one per sample, rows in input order
  std::vector<std::size_t> row_begin; // rows + 1 offsets into values
  std::vector<deferred_token> deferred;
  bool float32_overflow = false;      // a finite double rounded to +-inf
};

// split == true: every text is cut at each single space; consecutive spaces
// and spaces at either end give empty tokens (missing samples). A cell
// without text yields one missing sample.
// split == false: every cell is one token, whatever it holds.
// Deferred samples and cells without text hold NaN until the caller decides.
unpacked unpack(const cell* cells, std::size_t n, bool split);

}  // namespace precuro::packed
