// Record batches for pyarrow built here, through the Arrow C data
// interface: the columns' buffers are this code's own memory, handed to the
// batch whole (no copy), and freed by the release callback of the array
// pyarrow imports, on whichever thread it drops the last reference, with or
// without the GIL. pyarrow stays optional: it is imported only when a batch
// is made.
//
// Contracts
// - batch_columns' add_* touch no Python object and may run without the
//   GIL; they throw std::length_error for a dictionary whose texts pass 32-bit
//   offsets and std::bad_alloc.
// - record_batch needs the GIL, imports pyarrow (ImportError without it)
//   and raises pyarrow's errors as py::error_already_set; it sends no
//   statement and calls no code of the caller's.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "glue/plain_array.h"

namespace precuro::glue {

namespace py = pybind11;

struct batch_column;  // an array and its schema, built and not yet handed over

// The columns of one record batch, every one `rows` long, in the order added.
class batch_columns {
 public:
  explicit batch_columns(std::size_t rows);
  ~batch_columns();
  batch_columns(const batch_columns&) = delete;
  batch_columns& operator=(const batch_columns&) = delete;

  // dictionary<int32, string>: row j is dictionary[indices[j]], a null
  // where the index is negative (`may_be_null` says whether to look).
  void add_dictionary(const char* name, const std::vector<std::string>& dictionary, big_buffer<std::int32_t> indices,
                      bool may_be_null);
  // float32 values as they are (NaN is a value, not a null).
  void add_float32(const char* name, big_buffer<float> values);
  // timestamp[ns] without a time zone; NaT (the least int64) a null where
  // `may_hold_nat` says to look.
  void add_timestamp_ns(const char* name, big_buffer<std::int64_t> times, bool may_hold_nat);

  // The columns as one pyarrow.RecordBatch; the columns pass to it (added
  // columns are handed over, even when pyarrow refuses them).
  py::object record_batch();

 private:
  std::size_t rows_;
  std::vector<std::unique_ptr<batch_column>> columns_;
};

}  // namespace precuro::glue
