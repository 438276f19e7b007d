#include "cleaning/cleaning.h"
#include "glue/expose.h"
#include "glue/interp.h"

namespace precuro::cleaning {

namespace {

const char* const kSplitLinesDoc = R"(split_lines(df, sample_by_seconds)
--

Expand packed day rows into one row per sample.

Each row of `df` covers a period starting at its "startdate"; its
"obsvalue" text holds the period's samples separated by single spaces. The
result has one row per sample, indexed by "startdate" (the row's start plus
the sample's position, in nanoseconds whatever the unit of the column),
sorted by time (equal times keep their input order), with the other columns
repeated and "obsvalue" last, as float32.

Missing samples (NaN): the empty token (two spaces, or a space at either
end), any token holding "NULL" or "null", and the nines sentinel: at least
five nines, with an optional sign, leading zeros, a fraction of nines and
zeros, and white space around ("99999", "-999999", "099999", "99999.0",
"99999.99"). Readings that merely contain nines (199999.5) keep their value.
Other tokens must be numbers as float() reads them, else ValueError.

Parameters
----------
df : DataFrame with columns "startdate" (datetime64) and "obsvalue" (text),
    and unique row labels.
sample_by_seconds : the sampling interval: 1 counts positions in seconds,
    60 in minutes, 3600 in hours, any other value up to 3600 in minutes.
    Above 3600 (daily data, 86400) rows are not split: the caller's own
    frame is sorted, indexed by "startdate" and converted in place, and
    returned.

Example
-------
>>> rows = pd.DataFrame({"startdate": pd.to_datetime(["2020-01-01"]),
...                      "obsvalue": ["1 2 NULL"]})
>>> split_lines(rows, 60)
splitting data...
                     obsvalue
startdate
2020-01-01 00:00:00       1.0
2020-01-01 00:01:00       2.0
2020-01-01 00:02:00       NaN
)";

const char* const kConcatDoc = R"(concat_df(df_1, df_2)
--

Rows of `df_1` followed by rows of `df_2`, renumbered.

Returns a new frame with the union of the columns (NaN where a frame lacks
one) and a fresh index "new_index" numbering the rows 1 to N. The inputs are
not modified.

Example
-------
>>> concat_df(pd.DataFrame({"a": [1, 2]}), pd.DataFrame({"a": [3]})).index.tolist()
[1, 2, 3]
)";

const char* const kRemoveStepsDoc = R"(remove_steps_v2(df, remove_peaks_steps=False)
--

Remove steps and one-sample spikes from numeric series.

Every sample-to-sample change larger than a threshold T (in size, either
direction) is set to 0 and the changes are added up again. Returns that
running sum: its first row is NaN and row i holds x(i) - x(0) less the
changes removed so far. Rows of `df` holding a missing value are dropped
from the caller's frame in place. Prints "remove steps threshold : " and T.

Parameters
----------
df : DataFrame (or Series) of numbers; statistics are per column.
remove_peaks_steps : options mapping.
    {"std": k}: T = mean + k standard deviations of the changes;
    {"threshold": t}: T = t (a number, or one per column);
    neither key, False (the default) or None: T = mean + 30 standard
    deviations. "std" wins when both are given.

Example
-------
>>> remove_steps_v2(pd.DataFrame({"v": [10, 11, 30, 31, 32]}), {"threshold": 5})["v"].tolist()
remove steps threshold : 5
[nan, 1.0, 1.0, 2.0, 3.0]
)";

}  // namespace

}  // namespace precuro::cleaning

PYBIND11_MODULE(cleaning, m) {
  namespace py = pybind11;
  using namespace precuro::cleaning;
  using precuro::glue::bind;

  bind(m, "np", py::module_::import("numpy"));
  bind(m, "pd", py::module_::import("pandas"));

  using precuro::glue::def;
  def(m, "split_lines", &split_lines, kSplitLinesDoc, py::arg("df"), py::arg("sample_by_seconds"));
  def(m, "concat_df", &concat_df, kConcatDoc, py::arg("df_1"), py::arg("df_2"));
  def(m, "remove_steps_v2", &remove_steps_v2, kRemoveStepsDoc, py::arg("df"),
      py::arg("remove_peaks_steps") = false);

  // Last: only an initialisation that completes names the module.
  module_name.settle(m);
}
