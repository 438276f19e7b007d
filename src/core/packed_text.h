// Packed day texts: the samples of one period written as numbers separated by
// single spaces, with the database's null markers among them.
//
// Contracts
// - Nothing here touches the interpreter; the functions may run without the GIL.
// - classify_token and the marker tests neither allocate nor throw.
// - sample_offsets and read_samples allocate their results and throw only
//   std::bad_alloc, and core::stopped when their stop_check asks them to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/stop_check.h"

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
// anywhere, or a nines sentinel: after white space and an optional sign, at
// least five nines, which leading zeros may precede and a fractional part of
// nines and zeros may follow ("99999", "-999999", "099999", "99999.0",
// "99999.99"). A reading that merely contains the digits, such as 199999.5
// or 12.0999999, is a real value.
bool is_nines_marker(std::string_view tok) noexcept;
bool is_null_marker(std::string_view tok) noexcept;

// Fast grammar: optional sign, digits with an optional decimal point, an
// optional exponent, all ASCII, within the range of a double. Tokens such as
// "1_000", "inf", "nan", " 1" or "1e400" are reported as `other` so that the
// caller can hand them to the interpreter, whose acceptance is the contract.
token classify_token(std::string_view tok) noexcept;

// Reads the number of the fast grammar that starts at `first` and ends at
// `last` or at a space, for a loop over a whole row: on success `out` holds
// it and the result points one past it (at the space or at `last`); the
// caller skips the space and goes on. nullptr, with `out` unspecified, if the
// token there is not such a number or is the nines marker; the caller then
// cuts the token and asks classify_token.
const char* read_number(const char* first, const char* last, double& out) noexcept;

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
  std::size_t sample;  // index into the caller's output
  std::size_t row;
  std::size_t offset;  // byte range within the row's text
  std::size_t length;
};

// How many samples each cell holds, as rows + 1 offsets: row r owns samples
// [offsets[r], offsets[r + 1]).
// split == true: a text holds one token more than it has spaces; consecutive
// spaces and spaces at either end give empty tokens (missing samples).
// split == false: every cell is one token, whatever it holds.
// A cell without text holds one missing sample either way.
std::vector<std::size_t> sample_offsets(const cell* cells, std::size_t n, bool split,
                                        const core::stop_check& interrupt = {});

struct samples_read {
  std::vector<deferred_token> deferred;  // in output order
  // Finite parsed values that became +-inf as float32, so that the caller
  // can report them as the array library reports a cast.
  std::vector<double> float32_overflow;
};

// Reads the samples in the order the caller wants them stored: out[j] gets
// the next unread sample of row rows[j]. The order can thus come from a merge
// by time, and the text of each row is still read once, front to back.
// Precondition: every row r appears in rows[0 .. count) exactly as many times
// as sample_offsets gives it samples.
// Deferred samples and cells without text are stored as NaN; the caller
// decides the deferred ones.
samples_read read_samples(const cell* cells, std::size_t n, bool split, const std::uint32_t* rows, std::size_t count,
                          float* out, const core::stop_check& interrupt = {});

}  // namespace precuro::packed
