// Packed day texts: the samples of one period written as numbers separated by
// single spaces, with the database's null markers among them.
//
// Contracts
// - Nothing here touches the interpreter; the functions may run without the GIL.
// - classify_token, the marker tests and count_day neither allocate nor throw.
// - sample_offsets, read_samples and shared_reading allocate their results
//   and throw only std::bad_alloc, and core::stopped when their stop_check
//   asks them to. shared_reading::take may run on several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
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
  // can report them as the array library reports a cast; in output order
  // from one reading, in no fixed order once merged.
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

// The split samples of read_samples, cut into pieces that threads take in
// turn: no row has samples in two pieces, so each piece is read with fresh
// cursors, by whichever thread takes it. Made once, then take() from any
// number of threads; each returns what its own pieces leave to decide.
class shared_reading {
 public:
  // row_begin: the rows + 1 offsets of sample_offsets, or nullptr for one
  // piece only. The same precondition as read_samples.
  shared_reading(const cell* cells, std::size_t n, const std::size_t* row_begin, const std::uint32_t* rows,
                 std::size_t count, float* out);
  // Reads pieces no thread has taken yet, at most `most` of them.
  samples_read take(const core::stop_check& interrupt = {}, std::size_t most = std::numeric_limits<std::size_t>::max());

 private:
  // Samples [first, first + rows * samples) in turns of `rows` rows, or,
  // with rows == 0, `samples` samples read one by one.
  struct step {
    std::size_t first;
    std::size_t rows;
    std::size_t samples;
  };
  // A piece is cut where no row is partly read and at least this many
  // samples have gone by: a few milliseconds of work.
  static constexpr std::size_t kSmallestPiece = std::size_t{1} << 16;

  const cell* cells_;
  std::size_t n_;
  const std::uint32_t* rows_;
  float* out_;
  std::vector<step> steps_;
  std::vector<std::size_t> pieces_;  // one past each piece's last step
  std::atomic<std::size_t> next_piece_{0};
};

// What one day text holds, counted without reading a number: its samples
// (cut at every single space, as sample_offsets cuts a split text), those
// that are no null marker (is_null_marker), and the longest run of missing
// samples. A text of fewer samples than the day holds leaves the rest of
// the day missing, so a run open at its end goes on to `samples_per_day`.
// "NULLALL" is one null marker: a present count of 0 and a gap of the day.
struct day_count {
  std::size_t samples = 0;
  std::size_t present = 0;
  std::size_t longest_gap = 0;
};
day_count count_day(std::string_view text, std::size_t samples_per_day) noexcept;

// What two readings leave to decide, as one: deferred tokens in output order,
// the overflowing values of both.
samples_read merged(samples_read a, samples_read b);

}  // namespace precuro::packed
