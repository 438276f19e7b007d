// split_lines: packed day rows to one row per sample.
//
// No Python object is made per sample. With the GIL released, the samples
// are put in time order from the token counts alone, then the UTF-8 bytes of
// every row are read once, front to back, each value parsed in C++ straight
// into its place, on a thread of its own while the calling thread repeats
// the other columns onto the samples, then on both; the frame is built from
// NumPy arrays, and text columns in Arrow memory from Arrow buffers read and
// written natively. Only tokens outside the fast number grammar go to the
// interpreter's float(), so that what is accepted, and the ValueError for
// what is not, are those of astype("float32") on the sorted column.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cleaning/cleaning.h"
#include "core/packed_text.h"
#include "core/series_merge.h"
#include "glue/arrow_text.h"
#include "glue/interp.h"
#include "glue/messages.h"
#include "glue/plain_array.h"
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
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (!PyUnicode_Check(item)) {
      cells[i] = {nullptr, 0};
      continue;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) {
      // A lone surrogate has no UTF-8 form, yet the text may still split
      // into null markers and numbers; its token is float()'s to reject.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
      PyErr_Clear();
      py::bytes bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass"));
      if (!bytes) throw py::error_already_set();
      encoded.append(bytes);
      data = PyBytes_AS_STRING(bytes.ptr());
      size = PyBytes_GET_SIZE(bytes.ptr());
    }
    cells[i] = {data, static_cast<std::size_t>(size)};
  }
  return cells;
}

// Lets the interpreter decide the tokens outside the fast grammar, with the
// conversion astype("float32") applies to text: float(), then rounding.
void decide_deferred(const std::vector<packed::cell>& cells, packed::samples_read& read, float* values) {
  std::size_t decided = 0;
  for (const packed::deferred_token& d : read.deferred) {
    // float() runs no signal handler; a long run of such tokens would keep
    // Ctrl-C waiting.
    if (++decided % 4096 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
    const packed::cell& c = cells[d.row];
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(c.data + d.offset, static_cast<Py_ssize_t>(d.length), "surrogatepass"));
    if (!text) throw py::error_already_set();
    PyObject* number = PyFloat_FromString(text.ptr());
    if (number == nullptr) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    const float f = packed::to_float32(v);
    if (std::isfinite(v) && std::isinf(f)) read.float32_overflow.push_back(v);
    values[d.sample] = f;
  }
}

// How many warnings an overflowing float32 cast gives is NumPy's to decide
// (the releases differ); casting the overflowing values through NumPy gives
// the caller the very warnings its astype("float32") would.
void warn_float32_overflow(const std::vector<double>& overflow) {
  if (overflow.empty()) return;
  py::list values;
  for (double v : overflow) values.append(py::float_(v));
  module_attr(module_name(), "np").attr("array")(values, py::arg("dtype") = "object").attr("astype")("float32");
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

py::object time_index(const py::object& pd, const py::array_t<std::int64_t>& ns, const py::object& tz) {
  // The times are this call's own: pandas 3 would otherwise copy them.
  py::object index = pd.attr("DatetimeIndex")(ns.attr("view")("datetime64[ns]"), py::arg("name") = "startdate",
                                              py::arg("copy") = false);
  if (!tz.is_none()) index = index.attr("tz_localize")("UTC").attr("tz_convert")(tz);
  return index;
}

template <typename T>
void copy_rows(const void* from, void* to, const series::row_number* rows, std::size_t n,
               const core::stop_check& interrupt) {
  const auto* src = static_cast<const T*>(from);
  auto* dst = static_cast<T*>(to);
  core::in_chunks(n, interrupt, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) dst[j] = src[rows[j]];
  });
}

// A NumPy column repeated onto the samples: out[j] = column[rows[j]]. NumPy's
// take goes through a general copy per element; here plain values are copied
// without the GIL. Object pointers are copied with the GIL held, each with
// its reference, so that no other thread can free an object between the copy
// and the reference, and an interrupted copy leaves an array NumPy can free.
py::object repeat_rows(const py::array& column, const py::array_t<series::row_number>& rows) {
  const py::dtype dtype = column.dtype();
  if (dtype.attr("hasobject").cast<bool>() && dtype.kind() != 'O') return column.attr("take")(rows);
  const py::array src = py::array::ensure(column, py::array::c_style);
  if (!src) throw py::error_already_set();
  const auto n = static_cast<std::size_t>(rows.size());
  py::array out =
      dtype.kind() == 'O' ? py::array(dtype, std::vector<py::ssize_t>{rows.size()}) : glue::plain_array(dtype, n);
  const series::row_number* at = rows.data();
  const auto width = static_cast<std::size_t>(dtype.itemsize());
  const void* from = src.data();
  void* to = out.mutable_data();
  if (dtype.kind() == 'O') {
    auto* const* items = static_cast<PyObject* const*>(from);
    auto* copies = static_cast<PyObject**>(to);
    for (std::size_t j = 0; j < n; ++j) {
      if (j % core::kSamplesBetweenChecks == core::kSamplesBetweenChecks - 1 && PyErr_CheckSignals() != 0)
        throw py::error_already_set();
      PyObject* item = items[at[j]];
      Py_INCREF(item);
      Py_XSETREF(copies[j], item);
    }
    return out;
  }
  glue::without_gil([&](const core::stop_check& interrupt) {
    switch (width) {
      case 1: copy_rows<std::uint8_t>(from, to, at, n, interrupt); break;
      case 2: copy_rows<std::uint16_t>(from, to, at, n, interrupt); break;
      case 4: copy_rows<std::uint32_t>(from, to, at, n, interrupt); break;
      case 8: copy_rows<std::uint64_t>(from, to, at, n, interrupt); break;
      default:
        core::in_chunks(n, interrupt, [&](std::size_t first, std::size_t last) {
          for (std::size_t j = first; j < last; ++j)
            std::memcpy(static_cast<char*>(to) + j * width,
                        static_cast<const char*>(from) + static_cast<std::size_t>(at[j]) * width, width);
        });
    }
  });
  return out;
}

// A column other than the times and texts, taken once as the call's own
// array: a NumPy copy (of the codes, for categories), or the pandas array
// (whose take checks its positions), and for text in Arrow memory that
// array's cells.
struct other_column {
  std::size_t position;
  py::object name;
  py::object dtype;
  py::object values;
  bool numpy;
  glue::arrow_text texts;
  bool categories = false;  // values are the codes of categories of `dtype`

  std::size_t length() const { return texts.ok() ? texts.cells().size() : static_cast<std::size_t>(py::len(values)); }
};

// Every column is read before any native work, and the row numbers of the
// merge index all of them: a frame that changed between two reads (another
// thread dropping rows) or that answers df[name] with another length than
// its columns is refused rather than read beyond a column's end.
void check_lengths(std::size_t starts, std::size_t texts, const std::vector<other_column>& others) {
  bool same = starts == texts;
  for (const other_column& c : others) same = same && c.length() == texts;
  if (same) return;
  std::string lengths = "startdate " + std::to_string(starts) + ", obsvalue " + std::to_string(texts);
  for (const other_column& c : others)
    lengths += ", " + py::str(c.name).cast<std::string>() + " " + std::to_string(c.length());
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
  // are repeated by their codes, natively, as NumPy columns are; other
  // columns of pandas' own array types (nullable integers, zoned times) take
  // through that type. The dtype is passed on so that nothing is inferred
  // anew.
  py::object np = module_attr(module_name(), "np");
  const py::object categorical = pd.attr("CategoricalDtype");
  py::object iloc = df.attr("iloc");
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  // The names once: an Index does not change, whatever happens to the frame.
  const py::object column_index = df.attr("columns");
  py::list columns = column_index.attr("tolist")();
  std::vector<other_column> others;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const py::object name = columns[i];
    if (name.equal(py::str("startdate")) || name.equal(py::str("obsvalue"))) continue;
    py::object column = iloc[py::make_tuple(all_rows, i)];
    py::object dtype = column.attr("dtype");
    if (py::isinstance(dtype, categorical)) {
      py::object codes = np.attr("array")(column.attr("array").attr("codes"), py::arg("copy") = true);
      others.push_back({i, name, dtype, codes, true, glue::arrow_text(), true});
      continue;
    }
    const bool numpy = py::isinstance(dtype, np.attr("dtype"));
    py::object taken = numpy ? column.attr("to_numpy")(py::arg("copy") = true) : column.attr("array");
    others.push_back({i, name, dtype, taken, numpy, numpy ? glue::arrow_text() : glue::arrow_text::of(column)});
  }
  check_lengths(static_cast<std::size_t>(starts.ns.size()), cells.size(), others);

  std::vector<std::int64_t> start(starts.ns.data(), starts.ns.data() + starts.ns.size());
  // A cell without text yields one sample without time or value.
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (cells[r].data == nullptr) start[r] = series::kNaT;

  // Sample times first, then the texts read in that order, so that each
  // value is written once, in its place, and the first token float() rejects
  // is the first in time, as in a conversion after the sort. The cells point
  // into the strings of `values`, this call's own copy of the column, or into
  // the Arrow buffers `arrow_texts` holds.
  const std::vector<std::size_t> row_begin = glue::without_gil([&](const core::stop_check& interrupt) {
    return packed::sample_offsets(cells.data(), cells.size(), true, interrupt);
  });
  const auto n = static_cast<py::ssize_t>(row_begin.back());
  const auto samples = static_cast<std::size_t>(n);
  py::array_t<std::int64_t> times = glue::plain_array<std::int64_t>(samples);
  py::array_t<series::row_number> rows = glue::plain_array<series::row_number>(samples);
  py::array_t<float> obsvalue = glue::plain_array<float>(samples);
  const series::merge_input in{start.data(), start.size(), row_begin.data(), cells.size(), step};
  const series::merge_output out{times.mutable_data(), rows.mutable_data()};
  float* const into = obsvalue.mutable_data();
  std::optional<packed::shared_reading> reading;
  glue::without_gil([&](const core::stop_check& interrupt) {
    series::merge_rows(in, out, interrupt);  // std::overflow_error reaches the caller as OverflowError
    reading.emplace(cells.data(), cells.size(), row_begin.data(), out.row, samples, into);
  });
  // The texts are parsed on a thread of its own while the other columns
  // are repeated here, and then on both: the repeats only read the merge's
  // row numbers, and the parse is cut into pieces that share no row. Below
  // a few tens of thousands of samples a thread costs more than it saves.
  constexpr std::size_t kSamplesWorthAThread = std::size_t{1} << 16;
  glue::alongside<packed::samples_read> helper(
      [&](const core::stop_check& interrupt) { return reading->take(interrupt); }, samples >= kSamplesWorthAThread);

  // Only the native repeats run beside the parse: frame-library code run
  // meanwhile would take a Ctrl-C in its own frames instead of the call's.
  std::vector<py::object> repeated;
  for (const other_column& c : others) {
    py::object taken = c.numpy ? repeat_rows(c.values, rows)
                       : c.texts.ok()
                           ? glue::repeat_arrow_text(c.dtype, c.texts, row_begin.data(), rows.data(), samples)
                           : py::object(py::none());
    repeated.push_back(taken.is_none() ? c.values.attr("take")(rows) : taken);
  }
  packed::samples_read mine =
      glue::without_gil([&](const core::stop_check& interrupt) { return reading->take(interrupt); });
  packed::samples_read read = packed::merged(helper.get(), std::move(mine));
  decide_deferred(cells, read, into);
  warn_float32_overflow(read.float32_overflow);

  py::object index = time_index(pd, times, starts.tz);
  py::object series = pd.attr("Series");
  py::list keep;
  py::dict data;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (others[i].categories)
      repeated[i] = pd.attr("Categorical").attr("from_codes")(repeated[i], py::arg("dtype") = others[i].dtype);
    data[py::int_(keep.size())] =
        series(repeated[i], py::arg("index") = index, py::arg("dtype") = others[i].dtype, py::arg("copy") = false);
    keep.append(py::int_(others[i].position));
  }
  data[py::int_(keep.size())] = series(obsvalue, py::arg("index") = index, py::arg("copy") = false);
  // The index given: every column is on it already, and pandas 3 would
  // otherwise compare the columns' indexes to find their union.
  py::object result = pd.attr("DataFrame")(data, py::arg("index") = index, py::arg("copy") = false);
  result.attr("columns") = column_index.attr("take")(keep).attr("insert")(keep.size(), "obsvalue");
  return result;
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
  decide_deferred(cells, read, converted.mutable_data());
  warn_float32_overflow(read.float32_overflow);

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
