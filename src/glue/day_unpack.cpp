#include "glue/day_unpack.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/repeat_text.h"
#include "glue/interp.h"
#include "glue/plain_array.h"

namespace precuro::glue {
namespace {

template <typename T>
void copy_rows(const plain_repeat& c, const series::row_number* __restrict rows, std::size_t first, std::size_t last) {
  const T* const __restrict src = static_cast<const T*>(c.from);
  T* const __restrict dst = static_cast<T*>(c.to);
  for (std::size_t j = first; j < last; ++j) dst[j] = src[rows[j]];
}

// The plain columns repeated together. The rows of a day's series take
// turns in a fixed rotation, so that a run of samples is one period of rows
// over and over (text::detail::periodic_run, as the text columns' repeat
// finds it): each column's period is copied, then doubled with memcpy. Any
// other stretch is copied a block of samples at a time for every column, so
// that the row numbers are read from memory once, and from the cache for
// the other columns (the six categorical columns of names=True).
}  // namespace

void repeat_plain_columns(const std::vector<plain_repeat>& columns, const series::row_number* rows, std::size_t n,
                          const core::stop_check& interrupt) {
  if (columns.empty()) return;
  const auto copy = [&](std::size_t first, std::size_t last) {
    for (const plain_repeat& c : columns) {
      switch (c.width) {
        case 1: copy_rows<std::uint8_t>(c, rows, first, last); break;
        case 2: copy_rows<std::uint16_t>(c, rows, first, last); break;
        case 4: copy_rows<std::uint32_t>(c, rows, first, last); break;
        case 8: copy_rows<std::uint64_t>(c, rows, first, last); break;
        default:
          for (std::size_t j = first; j < last; ++j)
            std::memcpy(static_cast<char*>(c.to) + j * c.width,
                        static_cast<const char*>(c.from) + static_cast<std::size_t>(rows[j]) * c.width, c.width);
      }
    }
  };
  core::in_chunks(n, interrupt, [&](std::size_t first, std::size_t last) {
    std::size_t j = first;
    while (j < last) {
      std::size_t period = 0;
      const std::size_t run = text::detail::periodic_run(rows, j, last, period);
      if (run == 0) {
        const std::size_t stop = std::min(last, j + text::detail::kShortestRun);
        copy(j, stop);
        j = stop;
        continue;
      }
      copy(j, j + period);
      // Doubling: the samples written so far, [j, j + have), whole periods,
      // are copied after themselves.
      for (const plain_repeat& c : columns) {
        char* const start = static_cast<char*>(c.to) + j * c.width;
        for (std::size_t have = period; have < run;) {
          const std::size_t more = std::min(have, run - have);
          std::memcpy(start + have * c.width, start, more * c.width);
          have += more;
        }
      }
      j += run;
    }
  });
}

namespace {

// A NumPy column of plain values (no Python object) to repeat onto the
// samples: out[j] = column[rows[j]]. NumPy's take goes through a general copy
// per element; plain values are copied natively, all such columns together
// and without the GIL, into the array returned (the entry added to `plain`
// says where; `sources` keeps the column's memory). None for any other
// column.
py::object plain_repeat_of(const py::array& column, std::size_t samples, std::vector<plain_repeat>& plain,
                           std::vector<py::array>& sources) {
  const py::dtype dtype = column.dtype();
  if (dtype.attr("hasobject").cast<bool>()) return py::none();
  const py::array src = py::array::ensure(column, py::array::c_style);
  if (!src) throw py::error_already_set();
  py::array out = plain_array(dtype, samples);
  sources.push_back(src);
  plain.push_back({src.data(), out.mutable_data(), static_cast<std::size_t>(dtype.itemsize())});
  return out;
}

// A NumPy column holding Python objects repeated onto the samples. Object
// pointers are copied here, with the GIL held, each with its reference, so
// that no other thread can free an object between the copy and the
// reference, and an interrupted copy leaves an array NumPy can free.
// Structured values that hold objects go to NumPy's take.
py::object repeat_objects(const py::array& column, const py::array_t<series::row_number>& rows) {
  const py::dtype dtype = column.dtype();
  if (dtype.kind() != 'O') return column.attr("take")(rows);
  const py::array src = py::array::ensure(column, py::array::c_style);
  if (!src) throw py::error_already_set();
  const auto n = static_cast<std::size_t>(rows.size());
  py::array out(dtype, std::vector<py::ssize_t>{rows.size()});
  const series::row_number* at = rows.data();
  auto* const* items = static_cast<PyObject* const*>(src.data());
  auto* copies = static_cast<PyObject**>(out.mutable_data());
  for (std::size_t j = 0; j < n; ++j) {
    if (j % core::kSamplesBetweenChecks == core::kSamplesBetweenChecks - 1 && PyErr_CheckSignals() != 0)
      throw py::error_already_set();
    PyObject* item = items[at[j]];
    Py_INCREF(item);
    Py_XSETREF(copies[j], item);
  }
  return out;
}

// How many warnings an overflowing float32 cast gives is NumPy's to decide
// (the releases differ); casting the overflowing values through NumPy gives
// the caller the very warnings its astype("float32") would.
void warn_float32_overflow(const py::object& np, const std::vector<double>& overflow) {
  if (overflow.empty()) return;
  py::list values;
  for (double v : overflow) values.append(py::float_(v));
  np.attr("array")(values, py::arg("dtype") = "object").attr("astype")("float32");
}

py::object time_index(const py::object& pd, const py::array& ns, const py::object& tz, const py::object& name) {
  // The times are this call's own: pandas 3 would otherwise copy them.
  py::object index =
      pd.attr("DatetimeIndex")(ns.attr("view")("datetime64[ns]"), py::arg("name") = name, py::arg("copy") = false);
  if (!tz.is_none()) index = index.attr("tz_localize")("UTC").attr("tz_convert")(tz);
  return index;
}

// The categorical of `dtype` whose codes are `codes`, repeated from the
// codes of a categorical of that dtype: valid, so that pandas (from 2.1 on,
// which takes `validate`) need not pass over every sample to check them
// again. Earlier pandas refuses the argument with a TypeError, and checks.
py::object categorical_of_codes(const py::object& pd, const py::object& codes, const py::object& dtype) {
  const py::object from_codes = pd.attr("Categorical").attr("from_codes");
  try {
    return from_codes(codes, py::arg("dtype") = dtype, py::arg("validate") = false);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  return from_codes(codes, py::arg("dtype") = dtype);
}

}  // namespace

packed::cell text_cell(PyObject* item, py::list& encoded) {
  if (!PyUnicode_Check(item)) return {nullptr, 0};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (data == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(item, "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    encoded.append(bytes);
    data = PyBytes_AS_STRING(bytes.ptr());
    size = PyBytes_GET_SIZE(bytes.ptr());
  }
  return {data, static_cast<std::size_t>(size)};
}

void decide_deferred(const py::object& np, const std::vector<packed::cell>& cells, packed::samples_read& read,
                     float* values) {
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
  warn_float32_overflow(np, read.float32_overflow);
}

repeated_column repeated_column::of(const py::object& pd, const py::object& np, const py::object& column) {
  repeated_column c;
  c.dtype = column.attr("dtype");
  if (py::isinstance(c.dtype, pd.attr("CategoricalDtype"))) {
    c.values = np.attr("array")(column.attr("array").attr("codes"), py::arg("copy") = true);
    c.numpy = c.categories = true;
    return c;
  }
  c.numpy = py::isinstance(c.dtype, np.attr("dtype"));
  c.values = c.numpy ? column.attr("to_numpy")(py::arg("copy") = true) : column.attr("array");
  if (!c.numpy) c.texts = arrow_text::of(column);
  return c;
}

std::size_t repeated_column::length() const {
  return texts.ok() ? texts.cells().size() : static_cast<std::size_t>(py::len(values));
}

unpacked_samples unpack_samples(const py::object& np, const std::vector<packed::cell>& cells,
                                std::vector<std::int64_t> start, std::int64_t step, bool split,
                                const plain_columns_of& plain, const sample_rows_visitor& meanwhile) {
  // A cell without text yields one sample without time or value.
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (cells[r].data == nullptr) start[r] = series::kNaT;

  // Sample times first, then the texts read in that order, so that each
  // value is written once, in its place, and the first token float() rejects
  // is the first in time, as in a conversion after the sort.
  const std::vector<std::size_t> row_begin = without_gil([&](const core::stop_check& interrupt) {
    return packed::sample_offsets(cells.data(), cells.size(), split, interrupt);
  });
  unpacked_samples out;
  out.size = row_begin.back();
  const std::size_t samples = out.size;
  out.times = big_buffer_of<std::int64_t>(samples);
  out.values = big_buffer_of<float>(samples);
  py::array_t<series::row_number> rows = plain_array<series::row_number>(samples);
  const series::merge_input in{start.data(), start.size(), row_begin.data(), cells.size(), step};
  const series::merge_output merged{out.times.get(), rows.mutable_data()};
  float* const into = out.values.get();
  std::optional<packed::shared_reading> reading;
  without_gil([&](const core::stop_check& interrupt) {
    series::merge_rows(in, merged, interrupt);  // std::overflow_error reaches the caller as OverflowError
    if (split) reading.emplace(cells.data(), cells.size(), row_begin.data(), merged.row, samples, into);
  });
  // One value a row: read in time order, on this thread.
  const auto read_whole = [&](const core::stop_check& interrupt) {
    if (!split) return packed::read_samples(cells.data(), cells.size(), false, merged.row, samples, into, interrupt);
    return reading->take(interrupt);
  };
  // The plain columns are repeated, then the texts parsed, on a thread of
  // its own, while the other columns are repeated here, and then the texts
  // are parsed on both: the repeats only read the merge's row numbers, and
  // the parse is cut into pieces that share no row. Below a few tens of
  // thousands of samples a thread costs more than it saves.
  const std::vector<plain_repeat> plain_columns = plain(rows);
  const series::row_number* const sample_rows = rows.data();
  constexpr std::size_t kSamplesWorthAThread = std::size_t{1} << 16;
  alongside<packed::samples_read> helper(
      [&](const core::stop_check& interrupt) {
        repeat_plain_columns(plain_columns, sample_rows, samples, interrupt);
        return split ? reading->take(interrupt) : packed::samples_read();
      },
      split && samples >= kSamplesWorthAThread);
  meanwhile(rows, row_begin.data());
  packed::samples_read mine = without_gil(read_whole);
  packed::samples_read read = packed::merged(helper.get(), std::move(mine));
  decide_deferred(np, cells, read, into);
  return out;
}

py::object unpack_day_rows(const py::object& pd, const py::object& np, const std::vector<packed::cell>& cells,
                           std::vector<std::int64_t> start, const py::object& tz, std::int64_t step, bool split,
                           const std::vector<repeated_column>& others, const py::object& index_name,
                           const py::object& columns) {
  // Only the native repeats run beside the parse: frame-library code run
  // meanwhile would take a Ctrl-C in its own frames instead of the call's.
  std::vector<py::object> repeated(others.size());
  std::vector<py::array> sources;  // the memory the plain repeats read
  const auto plain_others = [&](const py::array_t<series::row_number>& rows) {
    std::vector<plain_repeat> plain;
    for (std::size_t i = 0; i < others.size(); ++i)
      if (others[i].numpy) {
        py::object out = plain_repeat_of(others[i].values, static_cast<std::size_t>(rows.size()), plain, sources);
        if (!out.is_none()) repeated[i] = std::move(out);
      }
    return plain;
  };
  const auto repeat_others = [&](const py::array_t<series::row_number>& rows, const std::size_t* row_begin) {
    const auto samples = static_cast<std::size_t>(rows.size());
    for (std::size_t i = 0; i < others.size(); ++i) {
      const repeated_column& c = others[i];
      if (repeated[i]) continue;
      py::object taken = c.numpy        ? repeat_objects(c.values, rows)
                         : c.texts.ok() ? repeat_arrow_text(c.dtype, c.texts, row_begin, rows.data(), samples)
                                        : py::object(py::none());
      repeated[i] = taken.is_none() ? c.values.attr("take")(rows) : taken;
    }
  };
  unpacked_samples unpacked = unpack_samples(np, cells, std::move(start), step, split, plain_others, repeat_others);
  const std::size_t samples = unpacked.size;

  py::object index = time_index(pd, plain_array(std::move(unpacked.times), samples), tz, index_name);
  py::object series = pd.attr("Series");
  py::dict data;
  for (std::size_t i = 0; i < others.size(); ++i) {
    // A categorical is made in its dtype already: given the dtype again,
    // pandas 2 would recode every sample's code into a copy.
    if (others[i].categories)
      data[py::int_(i)] = series(categorical_of_codes(pd, repeated[i], others[i].dtype), py::arg("index") = index,
                                 py::arg("copy") = false);
    else
      data[py::int_(i)] =
          series(repeated[i], py::arg("index") = index, py::arg("dtype") = others[i].dtype, py::arg("copy") = false);
  }
  data[py::int_(others.size())] =
      series(plain_array(std::move(unpacked.values), samples), py::arg("index") = index, py::arg("copy") = false);
  // The index given: every column is on it already, and pandas 3 would
  // otherwise compare the columns' indexes to find their union.
  py::object result = pd.attr("DataFrame")(data, py::arg("index") = index, py::arg("copy") = false);
  result.attr("columns") = columns;
  return result;
}

}  // namespace precuro::glue
