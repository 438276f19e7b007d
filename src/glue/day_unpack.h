// Packed day rows to one row per sample: the one unpacking both roads use,
// split_lines on a caller's frame and the fetch read on the driver's rows.
//
// No Python object is made per sample. With the GIL released, the samples
// are put in time order from the token counts alone, then the UTF-8 bytes of
// every row are read once, front to back, each value parsed in C++ straight
// into its place, on a thread of its own (which first repeats the columns of
// plain values onto the samples) while the calling thread repeats the other
// columns, then on both; the frame is built from
// NumPy arrays, and text columns in Arrow memory from Arrow buffers. Only
// tokens outside the fast number grammar go to the interpreter's float(), so
// that what is accepted, and the ValueError for what is not, are those of
// astype("float32") on the sorted column.
//
// Contracts
// - Called with the GIL held; the GIL is released around the loops that
//   touch no Python object, and signals are checked between their chunks
//   (a Ctrl-C reaches the caller as the handler's exception).
// - Cells point into memory the caller keeps alive for the whole call (str
//   objects it holds a reference to, Arrow buffers, its own strings).
// - Raises what float() raises for a token it rejects, OverflowError for a
//   sample time beyond the nanosecond range, py::error_already_set for
//   errors of pandas and NumPy.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/packed_text.h"
#include "core/series_merge.h"
#include "glue/arrow_text.h"
#include "glue/plain_array.h"

namespace precuro::glue {

namespace py = pybind11;

// The UTF-8 bytes of `item` when it is a str, else no text ({nullptr, 0}).
// A str without a UTF-8 form (a lone surrogate) is encoded with
// "surrogatepass" into bytes appended to `encoded`, which the caller keeps:
// it may still split into null markers and numbers, and its odd token is
// float()'s to reject. Needs the GIL.
packed::cell text_cell(PyObject* item, py::list& encoded);

// Lets the interpreter decide the tokens outside the fast grammar, with the
// conversion astype("float32") applies to text: float(), then rounding; then
// gives the warnings NumPy's cast gives for finite values beyond float32,
// through `np`.
void decide_deferred(const py::object& np, const std::vector<packed::cell>& cells, packed::samples_read& read,
                     float* values);

// A column repeated onto the samples of its row, taken once as the call's
// own array: a NumPy copy (of the codes, for categories, which are repeated
// natively as NumPy columns are), or the pandas array (whose take checks its
// positions), and for text in Arrow memory that array's cells.
struct repeated_column {
  py::object dtype;
  py::object values;
  bool numpy = false;
  arrow_text texts;
  bool categories = false;  // `values` are the codes of the categories of `dtype`

  // `column` is a Series; `pd` and `np` the module's pandas and NumPy.
  static repeated_column of(const py::object& pd, const py::object& np, const py::object& column);
  std::size_t length() const;
};

// Plain values of a row each, repeated onto the samples of their rows:
// to[j] = from[rows[j]], `width` bytes each.
struct plain_repeat {
  const void* from;
  void* to;
  std::size_t width;
};

// Fills every column of `columns` for the samples 0 .. n of the rows
// `rows`. Touches no Python object: call it without the GIL; asks
// `interrupt` between chunks.
void repeat_plain_columns(const std::vector<plain_repeat>& columns, const series::row_number* rows, std::size_t n,
                          const core::stop_check& interrupt);

// The samples of day rows, unpacked: times (ns) stably in time order and
// their float32 values, `size` of each.
struct unpacked_samples {
  std::size_t size = 0;
  big_buffer<std::int64_t> times;
  big_buffer<float> values;
};

// Called, with the GIL, once the samples are in time order and before the
// texts are parsed: the plain columns to repeat onto the samples (sample j
// is of row rows[j]), their memory made here. They are filled without the
// GIL on the parse's own thread, before its share of the parse, so that
// the two threads end together however long the other repeats take.
using plain_columns_of = std::function<std::vector<plain_repeat>(const py::array_t<series::row_number>& rows)>;

// Called, with the GIL, while the texts are parsed on another thread, to
// repeat the other columns onto the samples: sample j is of row rows[j], and
// row r has the samples row_begin[r] .. row_begin[r + 1].
using sample_rows_visitor =
    std::function<void(const py::array_t<series::row_number>& rows, const std::size_t* row_begin)>;

// The samples of day rows: row r holds the text cells[r] whose first sample
// is at start[r] nanoseconds (kNaT: a cell without text, one sample without
// time or value), the next ones `step` apart; with `split` false, every cell
// is one sample whatever it holds (coarse data). `plain` and then
// `meanwhile` are called once each, before the values are known; the
// memory of the plain columns must outlive the call.
unpacked_samples unpack_samples(const py::object& np, const std::vector<packed::cell>& cells,
                                std::vector<std::int64_t> start, std::int64_t step, bool split,
                                const plain_columns_of& plain, const sample_rows_visitor& meanwhile);

// The frame of the samples of day rows (unpack_samples): row r holds the text cells[r] whose
// first sample is at start[r] nanoseconds (kNaT: a cell without text, one
// sample without time or value), the next ones `step` apart; with `split`
// false, every cell is one sample whatever it holds (coarse data). Index: the
// sample times, stably in time order, named `index_name`, in the time zone
// `tz` (None: naive); columns: `others` repeated onto the samples of their
// rows, then the float32 values; named by the Index `columns`. Every column
// of `others` has one entry per row.
py::object unpack_day_rows(const py::object& pd, const py::object& np, const std::vector<packed::cell>& cells,
                           std::vector<std::int64_t> start, const py::object& tz, std::int64_t step, bool split,
                           const std::vector<repeated_column>& others, const py::object& index_name,
                           const py::object& columns);

}  // namespace precuro::glue
