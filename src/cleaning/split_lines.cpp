// split_lines: packed day rows to one row per sample, a caller's frame read
// into the unpacking of glue/day_unpack.h, which the fetch read shares.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cleaning/cleaning.h"
#include "core/packed_text.h"
#include "core/series_merge.h"
#include "glue/arrow_text.h"
#include "glue/day_unpack.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/times.h"

namespace precuro::cleaning {
namespace {

using precuro::glue::module_attr;

bool equals(const py::handle& a, long b) {
  const int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Nanoseconds between the samples of a row: the interval's unit, seconds,
// minutes, hours or days; any other value counts minutes. Compared in that
// order even when the rows are not split, as an odd interval may fail there.
std::int64_t position_step(const py::handle& sample_by_seconds) {
  if (equals(sample_by_seconds, 1)) return 1000000000LL;
  if (equals(sample_by_seconds, 60)) return 60000000000LL;
  if (equals(sample_by_seconds, 3600)) return 3600000000000LL;
  if (equals(sample_by_seconds, 86400)) return 86400000000000LL;
  return 60000000000LL;
}

bool splits(const py::handle& sample_by_seconds) {
  const int r = PyObject_RichCompareBool(sample_by_seconds.ptr(), py::int_(3600).ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The cells of an object array as byte views. `cells` point into the str
// objects held by `values`, which the caller keeps alive, or into bytes held
// by `encoded`.
std::vector<packed::cell> text_cells(const py::array& values, py::list& encoded) {
  const auto n = static_cast<std::size_t>(values.size());
  std::vector<packed::cell> cells(n);
  auto* const* items = static_cast<PyObject* const*>(values.data());
  for (std::size_t i = 0; i < n; ++i) cells[i] = glue::text_cell(items[i], encoded);
  return cells;
}

// Start times as int64 nanoseconds, and how to turn the sample times back
// into an index of the same kind (time zone included).
struct start_times {
  py::array_t<std::int64_t> ns;
  py::object tz;  // None for naive times
};

// An object column of Python datetimes, which pandas' own
// arithmetic reads as its times.
bool holds_python_datetimes(const py::object& pd, const py::object& column) {
  return column.attr("dtype").attr("kind").cast<std::string>() == "O" &&
         py::str(pd.attr("api").attr("types").attr("infer_dtype")(column, py::arg("skipna") = true))
                 .cast<std::string>()
                 .rfind("datetime", 0) == 0;
}

start_times read_start_times(const py::object& pd, const py::object& column) {
  py::object dtype = column.attr("dtype");
  py::object tz = py::none();
  py::object naive = column;
  if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"))) {
    tz = dtype.attr("tz");
    naive = column.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none());
  } else if (holds_python_datetimes(pd, column)) {
    naive = pd.attr("to_datetime")(column);
  } else if (dtype.attr("kind").cast<std::string>() != "M") {
    throw py::type_error("startdate must hold date-times (datetime64), not " + py::str(dtype).cast<std::string>());
  }
  // Seconds or microseconds reach far beyond the nanosecond range; the frame
  // library's own conversion refuses those times (OutOfBoundsDatetime) where
  // a cast of the array would wrap them silently.
  py::object ns = naive.attr("astype")("datetime64[ns]").attr("to_numpy")().attr("view")("int64");
  return {py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(ns), tz};
}

// Every column is read before any native work, and the row numbers of the
// merge index all of them: a frame that changed between two reads (another
// thread dropping rows) or that answers df[name] with another length than
// its columns is refused rather than read beyond a column's end.
void check_lengths(std::size_t starts, std::size_t texts, const std::vector<glue::repeated_column>& others,
                   const py::list& names) {
  bool same = starts == texts;
  for (const glue::repeated_column& c : others) same = same && c.length() == texts;
  if (same) return;
  std::string lengths = "startdate " + std::to_string(starts) + ", obsvalue " + std::to_string(texts);
  for (std::size_t i = 0; i < others.size(); ++i)
    lengths += ", " + py::str(names[i]).cast<std::string>() + " " + std::to_string(others[i].length());
  throw py::value_error("split_lines needs columns of one length, not " + lengths);
}

py::object split_rows(const py::object& pd, const py::object& df, std::int64_t step) {
  py::object obs = df["obsvalue"];
  // Texts in Arrow memory are read where they are (and refused, before
  // anything reads them, when their offsets point outside their buffers);
  // others through this call's own object array of the column.
  const glue::arrow_text arrow_texts = glue::arrow_text::of(obs);
  if (!arrow_texts.ok()) {
    // Only text is split: a column of numbers (or of bytes alone) must fail
    // as pandas' str.split fails, not come out as missing samples.
    // The accessor has to be fetched for real; an attribute proxy left
    // unused would look nothing up.
    static_cast<void>(py::object(obs.attr("str")));
    if (pd.attr("api").attr("types").attr("infer_dtype")(obs, py::arg("skipna") = true).equal(py::str("bytes")))
      throw py::type_error("Cannot use .str.split with values of inferred dtype 'bytes'.");
  }
  py::object start_column = df["startdate"];

  py::list encoded;
  py::object values;
  std::vector<packed::cell> own_cells;
  if (!arrow_texts.ok()) {
    const py::array copy = obs.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
    values = copy;
    own_cells = text_cells(copy, encoded);
  }
  const std::vector<packed::cell>& cells = arrow_texts.ok() ? arrow_texts.cells() : own_cells;
  start_times starts = read_start_times(pd, start_column);

  // Every other column is repeated onto the samples of its row. Categories
  // are repeated by their codes; other columns of pandas' own array types
  // (nullable integers, zoned times) take through that type. The dtype is
  // passed on so that nothing is inferred anew.
  py::object np = module_attr(module_name(), "np");
  py::object iloc = df.attr("iloc");
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  // The names once: an Index does not change, whatever happens to the frame.
  const py::object column_index = df.attr("columns");
  py::list columns = column_index.attr("tolist")();
  std::vector<glue::repeated_column> others;
  py::list keep, other_names;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const py::object name = columns[i];
    if (name.equal(py::str("startdate")) || name.equal(py::str("obsvalue"))) continue;
    others.push_back(glue::repeated_column::of(pd, np, iloc[py::make_tuple(all_rows, i)]));
    keep.append(py::int_(i));
    other_names.append(name);
  }
  check_lengths(static_cast<std::size_t>(starts.ns.size()), cells.size(), others, other_names);

  // The cells point into the strings of `values`, this call's own copy of
  // the column, or into the Arrow buffers `arrow_texts` holds.
  std::vector<std::int64_t> start(starts.ns.data(), starts.ns.data() + starts.ns.size());
  return glue::unpack_day_rows(pd, np, cells, std::move(start), starts.tz, step, true, others, py::str("startdate"),
                               column_index.attr("take")(keep).attr("insert")(keep.size(), "obsvalue"));
}

// The values of a coarse `obsvalue` column as float32, in its order.
py::array_t<float> coarse_values(const py::object& obs) {
  const std::string kind = obs.attr("dtype").attr("kind").cast<std::string>();
  if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return obs.attr("astype")("float32").attr("to_numpy")();
  // pd.NA, which pandas' string columns hold, is a missing value.
  py::array values = obs.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true,
                                          py::arg("na_value") = module_attr(module_name(), "np").attr("nan"));
  py::list encoded;
  const std::vector<packed::cell> cells = text_cells(values, encoded);
  py::array_t<float> converted(static_cast<py::ssize_t>(cells.size()));
  if (cells.size() > std::numeric_limits<series::row_number>::max()) throw std::length_error("too many rows");
  std::vector<series::row_number> in_order(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) in_order[i] = static_cast<series::row_number>(i);
  packed::samples_read read =
      packed::read_samples(cells.data(), cells.size(), false, in_order.data(), cells.size(), converted.mutable_data());
  glue::decide_deferred(module_attr(module_name(), "np"), cells, read, converted.mutable_data());

  // Cells that hold no text (numbers, None) convert as astype converts them.
  py::list others;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i].data == nullptr) others.append(py::int_(i));
  if (!others.empty()) {
    py::array index = py::array_t<std::int64_t>(py::cast<py::object>(others));
    converted.attr("__setitem__")(index, values.attr("__getitem__")(index).attr("astype")("float32"));
  }
  return converted;
}

// Coarse data: one value per row. The caller's own frame is sorted,
// re-indexed and converted in place, and returned. The new content is built
// whole on a sorted copy, so that an error leaves the caller's frame as it
// was. The caller's frame then takes it through plain assignments, without
// the inplace keyword that pandas 3.1 deprecates: the index, which keeps the
// length, then every column by position, each a Series on that very index,
// so that nothing is aligned, nor inferred anew from object cells.
py::object convert_in_place(const py::object& pd, const py::object& df) {
  // The sort below takes every column through its own array type, and
  // pyarrow's kernels follow a text column's offsets wherever they point:
  // text in Arrow memory is checked first, as the split checks it.
  const py::object iloc = df.attr("iloc");
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  const py::object names = df.attr("columns");
  const std::size_t nframe = py::len(names);
  py::object view_column = py::none();
  for (std::size_t i = 0; i < nframe; ++i)
    if (glue::arrow_text::of(iloc[py::make_tuple(all_rows, i)]).offsets_kind() == 'v' && view_column.is_none())
      view_column = names[py::int_(i)];

  py::list by;
  by.append("startdate");
  py::object sorted;
  try {
    sorted = df.attr("sort_values")(py::arg("by") = by, py::arg("kind") = "stable");
  } catch (py::error_already_set& e) {
    // pyarrow (26 and before) has no take for string_view arrays, which the
    // split repeats natively; the sort of whole rows needs it.
    if (view_column.is_none() || !e.matches(py::module_::import("pyarrow").attr("ArrowNotImplementedError"))) throw;
    const std::string message = "split_lines cannot sort the rows of column " +
                                py::repr(view_column).cast<std::string>() +
                                ": pyarrow takes no string_view array; give it as string (astype('string[pyarrow]'))";
    py::raise_from(e, PyExc_TypeError, message.c_str());
    throw py::error_already_set();
  }
  py::array_t<float> converted = coarse_values(sorted["obsvalue"]);
  // The index holds the times as the split rows' index does: Python
  // datetimes read as pandas reads them, in nanoseconds.
  py::object starts = sorted["startdate"];
  if (holds_python_datetimes(pd, starts))
    sorted.attr("isetitem")(sorted.attr("columns").attr("get_loc")("startdate"), pd.attr("to_datetime")(starts));
  py::object indexed = sorted.attr("set_index")("startdate");
  const py::object index = glue::nanosecond_index(indexed.attr("index"));
  indexed.attr("index") = index;
  indexed.attr("isetitem")(indexed.attr("columns").attr("get_loc")("obsvalue"), converted);

  df.attr("index") = index;
  if (PyObject_DelItem(df.ptr(), py::str("startdate").ptr()) < 0) throw py::error_already_set();
  const py::object converted_iloc = indexed.attr("iloc");
  const std::size_t ncolumns = py::len(indexed.attr("columns"));
  for (std::size_t i = 0; i < ncolumns; ++i) df.attr("isetitem")(i, converted_iloc[py::make_tuple(all_rows, i)]);
  return df;
}

}  // namespace

py::object split_lines(py::object df, py::object sample_by_seconds) {
  glue::say("splitting data...");
  const std::int64_t step = position_step(sample_by_seconds);
  py::object pd = module_attr(module_name(), "pd");
  if (!py::isinstance(df, pd.attr("DataFrame"))) {
    PyErr_Format(PyExc_TypeError, "split_lines expects a pandas DataFrame, not %.200s", Py_TYPE(df.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (splits(sample_by_seconds)) return split_rows(pd, df, step);
  return convert_in_place(pd, df);
}

}  // namespace precuro::cleaning
