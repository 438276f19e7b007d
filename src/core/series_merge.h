// Time order of unpacked rows.
//
// Row r holds the samples values[row_begin[r] .. row_begin[r+1]) taken at
// start[r] + k * step (k counted from 0). The output lists every sample once,
// ordered by time; samples of equal time keep their input order (row, then
// position), so the order is that of a stable sort of the expanded rows.
// Rows whose start is NaT give NaT samples, which go last in input order.
//
// Contracts: no interpreter access, may run without the GIL; allocates only a
// small heap of rows; throws std::overflow_error, before writing anything, if
// a sample time falls outside the int64 nanosecond range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace precuro::series {

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

struct merge_input {
  const std::int64_t* start;       // per row, nanoseconds or kNaT
  const std::size_t* row_begin;    // rows + 1 offsets
  std::size_t rows;
  std::int64_t step;               // nanoseconds between samples, > 0
  const float* values;             // per sample, input order
};

struct merge_output {
  std::int64_t* time;   // per output sample, nanoseconds or kNaT
  std::int64_t* row;    // input row of the sample
  float* value;
};

void merge_rows(const merge_input& in, const merge_output& out);

}  // namespace precuro::series
