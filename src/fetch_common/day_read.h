// The day rows of a data statement read straight from the driver's rows:
// keys and texts taken once from the cursor's tuples (the texts held, not
// copied), sorted, decoded, expanded and unpacked natively, the frame built
// once. It gives what the pandas road (read_sql, series_rows,
// decode_day_values, expand_empty_days, split_lines) gives, and hands every
// read it does not take exactly that way back to that road.
//
// Contracts
// - Every function needs the GIL; the sort, the expansion and the unpacking
//   release it around loops over texts the rows hold, and check for Ctrl-C
//   between their chunks.
// - Nothing here sends a statement but name_columns' lookups (names=True).
// - Raises what the pandas road raises for the same rows: float()'s
//   ValueError for a token it rejects, the errors of the module's gzip, of a
//   large object's read() and of UTF-8 decoding.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/packed_text.h"
#include "core/vocabulary.h"
#include "fetch_common/fetch_module.h"
#include "fetch_common/frames.h"

namespace precuro::fetch_common {

namespace py = pybind11;

// True when a read through `module` on `conn` may take the native road: the
// connection is read by pandas as a DB-API connection, and the module's `pd`
// and `np`, and its `tsc` with `tsc.pd`, `tsc.np` and `tsc.split_lines`, are
// the package's and the interpreter's own. A caller that rebound any of them
// gets the road through them.
bool reads_natively(const fetch_module& module, const py::object& conn);

// The keys and value cells of the rows of a data statement, in the rows'
// order. The views point into the str objects the rows hold; `rows` keeps
// them alive.
struct driver_day_rows {
  py::list rows;
  std::vector<PyObject*> item, station, point, value;  // borrowed from rows
  std::vector<std::string_view> item_text, station_text, point_text;
  std::vector<std::int64_t> start;  // nanoseconds
  std::size_t size() const { return start.size(); }
};

// The rows of `fetched` when every one is read on the native road exactly as
// the pandas road reads it: a tuple with a cell per column; STARTDATE,
// STATIONID, POINTID, ITEMID and OBSVALUE each named once (in the module's
// case); the identifiers exact str with a UTF-8 form and no "NULLALL"; the
// day a naive datetime within the nanosecond range; the value a str, bytes
// or a large object (with `none_values`, also None). Nothing for anything
// else (no row at all included), and the caller takes the pandas road with
// the rows fetched.
std::optional<driver_day_rows> day_rows_of(const fetch_module& module, const fetched_rows& fetched, bool none_values);

// The texts of `values` as decode_day_values reads them: a large object is
// read, bytes beginning with gzip's magic number decompressed through the
// module's `gzip`, bytes decoded as UTF-8; None is a cell without text.
// `owned` keeps what was made here alive.
std::vector<packed::cell> day_texts(const fetch_module& module, const std::vector<PyObject*>& values, py::list& owned);

// The frame fetching_data returns for day rows to split (or, for daily
// data, to convert) at `sampling`: STARTDATE index, STATIONID (with the
// point), ITEMID, with `names` the columns of series_names.h, OBSVALUE as
// float32. Sends name_columns' lookups first when `names`. Prints
// "splitting data..." as split_lines does. With `arrow`, the same rows as a
// pyarrow.RecordBatch (read_batch.h), the texts dictionary-encoded from the
// rows' series, no text or Python object per sample (imports pyarrow).
py::object split_day_rows(const fetch_module& module, const py::object& conn, driver_day_rows& rows,
                          const vocabulary::sampling& sampling, bool names, bool arrow = false);

}  // namespace precuro::fetch_common
