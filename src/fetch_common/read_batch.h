// A read as an Arrow record batch, in the columns and order of the files of
// precuro.bulk: STATIONID and ITEMID, with names the six columns of
// series_names.h, each dictionary<int32, string>; OBSVALUE float32 (NaN is a
// value, not a null); STARTDATE timestamp[ns]. The native road builds its
// batch from the day rows (split_day_rows); the pandas road's frame (a
// caller's rebound `pd` or `tsc`, a connection that is not DB-API, rows the
// native road hands back) becomes one here.
//
// Contracts
// - Needs the GIL; sends no statement. Imports pyarrow (ImportError without
//   it), NumPy and pandas, and calls the frame's own methods (the caller's
//   pandas). No Python object is made per row: texts are coded by their
//   objects or read in their Arrow buffers, values and times copied once.
// - Raises TypeError for a text column holding other than text (None, NaN
//   and pd.NA are nulls), KeyError for a missing column, and the errors of
//   the frame's methods and of pyarrow.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetch_common {

namespace py = pybind11;

// The batch of the rows of `frame` (a frame of fetching_data's split
// schema, with the name columns when `names`); a batch without rows, in the
// same schema, for None or a frame without rows (which may have the
// unsplit shape a query without rows gives).
py::object batch_of_frame(const py::object& frame, bool names);

}  // namespace precuro::fetch_common
