// split_lines: packed day rows to one row per sample.
//
// The text of every row is read once, without creating a Python object per
// sample: the cells' UTF-8 bytes are cut and parsed in C++ with the GIL
// released, the samples are merged into time order, and the frame is built
// from NumPy arrays. Only tokens outside the fast number grammar go to the
// interpreter's float(), so that what is accepted, and the ValueError for
// what is not, are those of astype("float32").
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cleaning/cleaning.h"
#include "core/packed_text.h"
#include "core/series_merge.h"
#include "glue/interp.h"

namespace precuro::cleaning {
namespace {

using precuro::glue::module_attr;

struct unit {
  const char* name;   // unit of pd.to_timedelta
  std::int64_t ns;
};

bool equals(const py::handle& a, long b) {
  const int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Position unit of a sampling interval; any other value counts minutes.
unit position_unit(const py::handle& sample_by_seconds) {
  if (equals(sample_by_seconds, 1)) return {"seconds", 1000000000LL};
  if (equals(sample_by_seconds, 60)) return {"minutes", 60000000000LL};
  if (equals(sample_by_seconds, 3600)) return {"hours", 3600000000000LL};
  if (equals(sample_by_seconds, 86400)) return {"days", 86400000000000LL};
  return {"minutes", 60000000000LL};
}

bool splits(const py::handle& sample_by_seconds) {
  const int r = PyObject_RichCompareBool(sample_by_seconds.ptr(), py::int_(3600).ptr(), Py_LE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The cells of an object array as byte views. `cells` point into the str
// objects held by `values`, which the caller keeps alive.
std::vector<packed::cell> text_cells(const py::array& values) {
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
    if (data == nullptr) throw py::error_already_set();
    cells[i] = {data, static_cast<std::size_t>(size)};
  }
  return cells;
}

// Lets the interpreter decide the tokens outside the fast grammar, with the
// conversion astype("float32") applies to text: float(), then rounding.
void decide_deferred(const std::vector<packed::cell>& cells, packed::unpacked& u) {
  for (const packed::deferred_token& d : u.deferred) {
    const packed::cell& c = cells[d.row];
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(c.data + d.offset, static_cast<Py_ssize_t>(d.length), "strict"));
    if (!text) throw py::error_already_set();
    PyObject* number = PyFloat_FromString(text.ptr());
    if (number == nullptr) throw py::error_already_set();
    const double v = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    const float f = packed::to_float32(v);
    if (std::isfinite(v) && std::isinf(f)) u.float32_overflow = true;
    u.values[d.sample] = f;
  }
  if (u.float32_overflow && PyErr_WarnEx(PyExc_RuntimeWarning, "overflow encountered in cast", 1) < 0)
    throw py::error_already_set();
}

// Start times as int64 nanoseconds, and how to turn the sample times back
// into an index of the same kind (time zone included).
struct start_times {
  py::array_t<std::int64_t> ns;
  py::object tz;  // None for naive times
};

start_times read_start_times(const py::object& pd, const py::object& column) {
  py::object dtype = column.attr("dtype");
  py::object tz = py::none();
  py::object naive = column;
  if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"))) {
    tz = dtype.attr("tz");
    naive = column.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none());
  } else if (dtype.attr("kind").cast<std::string>() != "M") {
    throw py::type_error("startdate must hold date-times (datetime64), not " +
                         py::str(dtype).cast<std::string>());
  }
  py::object ns = naive.attr("to_numpy")("datetime64[ns]").attr("view")("int64");
  return {py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(ns), tz};
}

py::object time_index(const py::object& pd, const py::array_t<std::int64_t>& ns, const py::object& tz) {
  py::object index = pd.attr("DatetimeIndex")(ns.attr("view")("datetime64[ns]"), py::arg("name") = "startdate");
  if (!tz.is_none()) index = index.attr("tz_localize")("UTC").attr("tz_convert")(tz);
  return index;
}

py::object split_rows(const py::object& pd, const py::object& df, const unit& u) {
  py::object obs = df["obsvalue"];
  obs.attr("str");  // text columns only, with the frame library's error otherwise
  py::object start_column = df["startdate"];

  py::array values = obs.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
  const std::vector<packed::cell> cells = text_cells(values);
  start_times starts = read_start_times(pd, start_column);
  std::vector<std::int64_t> start(starts.ns.data(), starts.ns.data() + starts.ns.size());
  // A cell without text yields one sample without time or value.
  for (std::size_t r = 0; r < cells.size(); ++r)
    if (cells[r].data == nullptr) start[r] = series::kNaT;

  packed::unpacked unpacked;
  {
    py::gil_scoped_release nogil;
    unpacked = packed::unpack(cells.data(), cells.size(), true);
  }
  decide_deferred(cells, unpacked);

  const auto n = static_cast<py::ssize_t>(unpacked.values.size());
  py::array_t<std::int64_t> times(n);
  py::array_t<std::int64_t> rows(n);
  py::array_t<float> obsvalue(n);
  {
    const series::merge_input in{start.data(), unpacked.row_begin.data(), cells.size(), u.ns,
                                 unpacked.values.data()};
    const series::merge_output out{times.mutable_data(), rows.mutable_data(), obsvalue.mutable_data()};
    py::gil_scoped_release nogil;
    series::merge_rows(in, out);  // std::overflow_error reaches the caller as OverflowError
  }

  // Every other column is repeated onto the samples of its row in one take.
  py::list keep;
  py::list columns = df.attr("columns").attr("tolist")();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const py::object name = columns[i];
    if (!name.equal(py::str("startdate")) && !name.equal(py::str("obsvalue"))) keep.append(py::int_(i));
  }
  py::object result = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), keep)]
                          .attr("take")(rows);
  result.attr("index") = time_index(pd, times, starts.tz);
  result["obsvalue"] = obsvalue;
  return result;
}

// Coarse data: one value per row. The caller's own frame is sorted,
// re-indexed and converted in place, and returned.
py::object convert_in_place(py::object df) {
  py::list by;
  by.append("startdate");
  df.attr("sort_values")(py::arg("by") = by, py::arg("inplace") = true, py::arg("kind") = "stable");
  df.attr("set_index")("startdate", py::arg("inplace") = true);

  py::object obs = df["obsvalue"];
  const std::string kind = obs.attr("dtype").attr("kind").cast<std::string>();
  if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
    df["obsvalue"] = obs.attr("astype")("float32");
    return df;
  }
  py::array values = obs.attr("to_numpy")(py::arg("dtype") = "object", py::arg("copy") = true);
  const std::vector<packed::cell> cells = text_cells(values);
  packed::unpacked unpacked = packed::unpack(cells.data(), cells.size(), false);
  decide_deferred(cells, unpacked);
  py::array_t<float> converted(static_cast<py::ssize_t>(unpacked.values.size()), unpacked.values.data());

  // Cells that hold no text (numbers, None) convert as astype converts them.
  py::list others;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i].data == nullptr) others.append(py::int_(i));
  if (!others.empty()) {
    py::array index = py::array_t<std::int64_t>(py::cast<py::object>(others));
    converted.attr("__setitem__")(index, values.attr("__getitem__")(index).attr("astype")("float32"));
  }
  df["obsvalue"] = converted;
  return df;
}

}  // namespace

py::object split_lines(py::object df, py::object sample_by_seconds) {
  const char* self = module_name();
  py::print("splitting data...");
  const unit u = position_unit(sample_by_seconds);
  py::object pd = module_attr(self, "pd");
  if (splits(sample_by_seconds)) return split_rows(pd, df, u);
  return convert_in_place(df);
}

}  // namespace precuro::cleaning
