// Time order of unpacked rows.
//
// Row r holds row_begin[r+1] - row_begin[r] samples, taken at
// start[r] + k * step (k counted from 0). The output lists every sample once,
// ordered by time; samples of equal time keep their input order (row, then
// position), so the order is that of a stable sort of the expanded rows.
// Rows whose start is NaT give NaT samples, which go last in input order.
//
// Contracts: no interpreter access, may run without the GIL; allocates only a
// small heap of rows; throws, before writing anything, std::invalid_argument
// if there is not one start per row, std::overflow_error if a sample time
// falls outside the int64 nanosecond range and std::length_error for more
// rows than a row number holds; throws core::stopped, with the output partly
// written, when the stop_check asks it to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/stop_check.h"

namespace precuro::series {

constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

using row_number = std::uint32_t;

struct merge_input {
  const std::int64_t* start;     // per row, nanoseconds or kNaT
  std::size_t starts;            // entries of start
  const std::size_t* row_begin;  // rows + 1 offsets
  std::size_t rows;
  std::int64_t step;  // nanoseconds between samples, > 0
};

// Both hold one entry per sample. A row's samples appear in position order,
// so the k-th entry naming row r is sample k of that row.
struct merge_output {
  std::int64_t* time;  // nanoseconds or kNaT
  // Input row of the sample; 32 bits halve the memory that the merge writes
  // and that every repeated column reads back.
  row_number* row;
};

void merge_rows(const merge_input& in, const merge_output& out, const core::stop_check& interrupt = {});

}  // namespace precuro::series
