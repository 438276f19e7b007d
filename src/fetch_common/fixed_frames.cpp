#include "fetch_common/fixed_frames.h"

#include <pybind11/numpy.h>

#include <chrono>
#include <cstring>

#include "glue/interp.h"

namespace precuro::fetch_common {

py::array text_column(const std::vector<std::optional<std::string>>& texts) {
  // An object array filled here, a reference per cell; a run of equal
  // texts (the days of one series) holds one str.
  py::array cells(py::dtype("object"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(texts.size())});
  auto** out = static_cast<PyObject**>(cells.mutable_data());
  py::object last = py::none();
  const std::string* last_text = nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    py::object cell = py::none();
    if (texts[i]) {
      if (last_text == nullptr || *last_text != *texts[i]) {
        last = glue::str_of(*texts[i]);
        last_text = &*texts[i];
      }
      cell = last;
    }
    Py_XSETREF(out[i], cell.release().ptr());
  }
  return cells;
}

py::array time_column(const std::vector<std::int64_t>& nanoseconds) {
  py::array_t<std::int64_t> values(static_cast<py::ssize_t>(nanoseconds.size()));
  if (!nanoseconds.empty()) std::memcpy(values.mutable_data(), nanoseconds.data(), nanoseconds.size() * 8);
  return values.attr("view")("datetime64[ns]");
}

py::array count_column(const std::vector<std::int64_t>& counts) {
  py::array_t<std::int64_t> values(static_cast<py::ssize_t>(counts.size()));
  if (!counts.empty()) std::memcpy(values.mutable_data(), counts.data(), counts.size() * 8);
  return values;
}

py::array flag_column(const std::vector<bool>& flags) {
  py::array_t<bool> values(static_cast<py::ssize_t>(flags.size()));
  bool* out = values.mutable_data();
  for (std::size_t i = 0; i < flags.size(); ++i) out[i] = flags[i];
  return values;
}

py::object frame_of(const fetch_module& module, const std::vector<std::pair<const char*, py::array>>& columns) {
  const py::object pd = module.attr("pd");
  const py::ssize_t rows = columns.empty() ? 0 : columns.front().second.size();
  // One index for the frame and its columns: pandas then has no indexes to
  // compare and align. An object array is given as a Series of NumPy's
  // object dtype, which pandas 3 would otherwise infer as str; the others
  // keep the dtype of their array.
  const py::object index = pd.attr("RangeIndex")(rows);
  py::dict named;
  for (const auto& [name, column] : columns) {
    if (column.dtype().kind() == 'O')
      named[name] = pd.attr("Series")(column, py::arg("index") = index, py::arg("dtype") = column.dtype(),
                                      py::arg("copy") = false);
    else
      named[name] = column;
  }
  return pd.attr("DataFrame")(named, py::arg("index") = index, py::arg("copy") = false);
}

std::vector<std::int64_t> nanoseconds_of(const fetch_module& module, const py::object& column) {
  // An empty read gives an object column: no time to read.
  if (py::len(column) == 0) return {};
  const py::object times = module.attr("pd").attr("to_datetime")(column);
  const auto values = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>(
      times.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("i8"));
  return std::vector<std::int64_t>(values.data(), values.data() + values.size());
}

std::int64_t day_start(std::string_view day) {
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (day[i] - '0');
    return v;
  };
  const std::chrono::sys_days d{std::chrono::year{number(0, 4)} / number(4, 2) / number(6, 2)};
  return std::int64_t{d.time_since_epoch().count()} * kNanosecondsPerDay;
}

}  // namespace precuro::fetch_common
