// Times in nanoseconds, whatever unit they arrive in.
//
// pandas before 2.0 holds every time in nanoseconds. pandas 2 keeps the unit
// an array was made with, and pandas 3 reads the datetime objects a driver
// returns, and parses text, to microseconds. Callers of this package have
// always received nanosecond times; these helpers keep it so, through
// pandas' own conversion, which refuses a time beyond the nanosecond range
// (OutOfBoundsDatetime) where a cast of the array would wrap it silently.
//
// Contracts
// - Need the GIL; send no statement. Call back into Python (the dtype's and
//   the frame's own methods, pandas' astype); what pandas raises, such as
//   OutOfBoundsDatetime, passes as py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::glue {

namespace py = pybind11;

// The nanosecond dtype of the times of `dtype` (time zone kept), or None when
// they already are in nanoseconds or `dtype` holds no times.
py::object nanosecond_dtype(const py::object& dtype);

// `index` with its times in nanoseconds; `index` itself when nothing changes.
py::object nanosecond_index(const py::object& index);

// Every time column of `frame` whose unit is not the nanosecond is replaced,
// by position, with the same times in nanoseconds.
void nanosecond_columns(const py::object& frame);

}  // namespace precuro::glue
