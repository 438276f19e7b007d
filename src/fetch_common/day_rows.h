// The rows of a data query on their way to the frame the caller receives:
// the steps both fetch modules take alike.
//
// Contracts
// - Need the GIL, which expand_empty_days releases for its scan; send no
//   statement. They call back into Python (pandas, a large object's read(),
//   the module's `gzip`) and raise what those raise, and
//   UnicodeDecodeError for bytes that are not UTF-8.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "fetch_common/fetch_module.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// Series by series in time order (sorted by ITEMID, STATIONID, POINTID,
// STARTDATE, each row keeping its label), times in nanoseconds, the point
// identifier appended to the station identifier, and only STARTDATE,
// STATIONID, ITEMID, OBSVALUE kept, in that order, as a new frame.
py::object series_rows(const fetch_module& module, py::object df);

// Every day value read by what it holds, whatever the driver made of it:
// a large object is read; bytes that begin with gzip's magic number are
// decompressed through the module's `gzip`; other bytes, and what
// decompression gives, are UTF-8 text; text and missing values stay.
void decode_day_values(const fetch_module& module, const py::object& df);

// One day value that is neither text nor missing, read as decode_day_values
// says. `decompress` is the module's gzip.decompress, looked up on first
// use and kept by the caller for the next value.
py::object decoded_day_value(const fetch_module& module, py::object cell, py::object& decompress);

// Every "NULLALL" in a text cell of `df` becomes `empty_day`, wherever the
// word stands. Only object columns, and the text columns of pandas 3, can
// hold text; other cells are left alone. A changed column keeps its dtype.
// The scan runs without the GIL over the texts the frame already holds, and
// only the cells that change get a new str.
// Then the memory the C allocator and pyarrow's pool hold free, left by
// the read and by this step, goes back to the system: the frame's split
// comes next and would otherwise find it resident and unused beside its
// samples.
void expand_empty_days(const fetch_module& module, const py::object& df, const std::string& empty_day);

}  // namespace precuro::fetch_common
