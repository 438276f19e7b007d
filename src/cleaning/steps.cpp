// concat_df and remove_steps_v2: joining frames and removing steps.
#include <string>

#include "cleaning/cleaning.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::cleaning {
namespace {

using precuro::glue::compare;
using precuro::glue::module_attr;

py::object negate(const py::handle& a) {
  PyObject* r = PyNumber_Negative(a.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool contains(const py::handle& mapping, const char* key) {
  const int r = PySequence_Contains(mapping.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Refuses a frame with columns whose changes cannot be taken, before its
// rows are dropped: a fetched frame carries STATIONID and ITEMID as text,
// and failing inside diff() would leave the caller's frame changed.
void check_numeric(const py::object& df) {
  py::object pd = module_attr(module_name(), "pd");
  py::object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
  if (py::isinstance(df, pd.attr("Series"))) {
    if (!glue::truthy(is_numeric(df))) {
      const py::str message =
          py::str("remove_steps_v2 takes numeric values only, and this Series holds {}").format(df.attr("dtype"));
      PyErr_SetObject(PyExc_TypeError, message.ptr());
      throw py::error_already_set();
    }
    return;
  }
  if (!py::isinstance(df, pd.attr("DataFrame"))) return;
  py::list others;
  py::list numeric;
  py::object dtypes = df.attr("dtypes");
  py::object columns = df.attr("columns");
  for (std::size_t i = 0; i < py::len(columns); ++i) {
    py::object dtype = dtypes.attr("iloc")[py::int_(i)];
    py::str name{py::object(columns[py::int_(i)])};
    if (glue::truthy(is_numeric(dtype)))
      numeric.append(py::str("\"{}\"").format(name));
    else
      others.append(py::str("{} ({})").format(name, dtype));
  }
  if (others.empty()) return;
  const py::str advice =
      numeric.empty()
          ? py::str("pass numeric columns only")
          : py::str(
                "pass the numeric ones alone, as a frame of their own whose rows with NaN it drops in place: "
                "df[[{}]].copy()")
                .format(py::str(", ").attr("join")(numeric));
  const py::str message =
      py::str("remove_steps_v2 takes numeric columns only; not numeric: {}. Nothing was changed: {}")
          .format(py::str(", ").attr("join")(others), advice);
  PyErr_SetObject(PyExc_TypeError, message.ptr());
  throw py::error_already_set();
}

}  // namespace

py::object concat_df(py::object df_1, py::object df_2) {
  py::object df = module_attr(module_name(), "pd").attr("concat")(py::make_tuple(df_1, df_2));
  const std::size_t n = py::len(df);
  df["new_index"] = module_attr(module_name(), "np").attr("arange")(1, n + 1);
  return df.attr("set_index")("new_index");
}

py::object remove_steps_v2(py::object df, py::object remove_peaks_steps) {
  // Rows with a missing value leave the caller's own frame (or Series). No
  // public pandas call drops rows of an existing object once the inplace
  // keyword is deprecated (pandas 3.1): assigning the index needs the same
  // length, and a Series has no other way. The object takes the result
  // through _update_inplace, the very step dropna(inplace=True) ends with in
  // every pandas from 1.5 on, and which stays for the methods whose inplace
  // keyword stays (fillna, replace, where).
  check_numeric(df);
  df.attr("_update_inplace")(df.attr("dropna")());
  py::object df_diff = df.attr("diff")();

  // Without options (the default False, or None) the threshold is the mean
  // change plus 30 standard deviations, as for a mapping with neither key.
  // Anything else is asked by membership only, so that mappings without a
  // truth value (a pandas Series of options) work too.
  const bool has_options = !remove_peaks_steps.is_none() && !remove_peaks_steps.is(py::bool_(false));
  py::object threshold;
  if (has_options && contains(remove_peaks_steps, "std")) {
    threshold = df_diff.attr("mean")() + py::object(remove_peaks_steps["std"]) * df_diff.attr("std")();
  } else if (has_options && contains(remove_peaks_steps, "threshold")) {
    threshold = remove_peaks_steps["threshold"];
  } else {
    threshold = df_diff.attr("mean")() + py::float_(30.0) * df_diff.attr("std")();
  }
  glue::say(py::str("remove steps threshold : ") + py::str(threshold));

  py::object beyond = compare(df_diff, threshold, Py_GT) | compare(df_diff, negate(threshold), Py_LT);
  df_diff[beyond] = py::float_(0.0);
  return df_diff.attr("cumsum")();
}

}  // namespace precuro::cleaning
