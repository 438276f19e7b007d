#include "fetch_common/read_batch.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fetch_common/series_names.h"
#include "glue/arrow_batch.h"
#include "glue/arrow_text.h"
#include "glue/day_unpack.h"
#include "glue/interp.h"

namespace precuro::fetch_common {
namespace {

// A column of a batch: the code of each row into its texts, -1 for none.
struct batch_column {
  std::vector<std::string> dictionary;
  glue::big_buffer<std::int32_t> codes;
  bool nulls = false;
};

// Codes each distinct text once, by the bytes of the cells it is given; the
// cells must stay valid while it is used.
class text_coder {
 public:
  explicit text_coder(batch_column& out) : out_(out) {}
  std::int32_t of(packed::cell c) {
    if (c.data == nullptr) {
      out_.nulls = true;
      return -1;
    }
    const auto [at, added] =
        code_.try_emplace(std::string_view(c.data, c.size), static_cast<std::int32_t>(out_.dictionary.size()));
    if (added) out_.dictionary.emplace_back(c.data, c.size);
    return at->second;
  }

 private:
  batch_column& out_;
  std::unordered_map<std::string_view, std::int32_t> code_;
};

// A missing value of an object column: None, NaN or pandas' NA.
bool missing(PyObject* item, PyObject* pandas_na) {
  return item == Py_None || item == pandas_na || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
}

// The texts of a text column. Text in Arrow memory (pandas' pyarrow-backed
// dtypes) is read in its buffers; text in objects by the objects, a run of
// rows holding the same object (fetched text repeats one object per series
// and day) coded once. No Python object is made per row.
batch_column text_column(const py::object& column, const char* name) {
  batch_column out;
  const auto n = static_cast<std::size_t>(py::len(column));
  out.codes = glue::big_buffer_of<std::int32_t>(n);
  text_coder coder(out);
  const glue::arrow_text texts = glue::arrow_text::of(column);
  if (texts.ok()) {
    const std::vector<packed::cell>& cells = texts.cells();
    for (std::size_t j = 0; j < n; ++j)
      out.codes[j] = j > 0 && cells[j].data == cells[j - 1].data && cells[j].size == cells[j - 1].size
                         ? out.codes[j - 1]
                         : coder.of(cells[j]);
    return out;
  }
  const py::array objects = py::array::ensure(column.attr("to_numpy")(py::arg("dtype") = "object"), py::array::c_style);
  if (!objects) throw py::error_already_set();
  const py::object pandas_na = glue::attr_or(py::module_::import("pandas"), "NA", py::none());
  auto* const* items = static_cast<PyObject* const*>(objects.data());
  py::list encoded;  // the UTF-8 bytes of texts with lone surrogates
  for (std::size_t j = 0; j < n; ++j) {
    PyObject* item = items[j];
    if (j > 0 && item == items[j - 1]) {
      out.codes[j] = out.codes[j - 1];
    } else if (PyUnicode_Check(item)) {
      out.codes[j] = coder.of(glue::text_cell(item, encoded));
    } else if (missing(item, pandas_na.ptr())) {
      out.codes[j] = coder.of({nullptr, 0});
    } else {
      throw py::type_error(std::string(name) + " holds text, not " + Py_TYPE(item)->tp_name);
    }
  }
  return out;
}

// A categorical column (any other made one): its codes and categories.
batch_column categorical_column(const py::object& np, py::object values, const char* name) {
  if (!py::str(values.attr("dtype")).equal(py::str("category"))) values = values.attr("astype")("category");
  batch_column out;
  const auto codes = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>(
      np.attr("asarray")(values.attr("cat").attr("codes"), py::arg("dtype") = "int32"));
  const auto n = static_cast<std::size_t>(codes.size());
  out.codes = glue::big_buffer_of<std::int32_t>(n);
  if (n != 0) std::memcpy(out.codes.get(), codes.data(), n * sizeof(std::int32_t));
  for (std::size_t j = 0; j < n; ++j) out.nulls = out.nulls || out.codes[j] < 0;
  // Held here: an attribute's accessor does not keep the object it was read from.
  const py::object categories = py::object(values.attr("cat")).attr("categories");
  for (py::handle category : categories) {
    std::string text;
    if (!PyUnicode_Check(category.ptr()) || !glue::utf8_of(category, text))
      throw py::type_error(std::string(name) + " holds text, not " + Py_TYPE(category.ptr())->tp_name);
    out.dictionary.push_back(std::move(text));
  }
  return out;
}

// A copy of a NumPy array's items, of the dtype it is cast to.
template <typename T>
glue::big_buffer<T> copy_of(const py::object& values) {
  const auto items = py::array_t<T, py::array::c_style | py::array::forcecast>(values);
  const auto n = static_cast<std::size_t>(items.size());
  glue::big_buffer<T> out = glue::big_buffer_of<T>(n);
  if (n != 0) std::memcpy(out.get(), items.data(), n * sizeof(T));
  return out;
}

}  // namespace

py::object batch_of_frame(const py::object& frame, bool names) {
  const bool rows = !frame.is_none() && py::len(frame) != 0;
  const std::size_t n = rows ? static_cast<std::size_t>(py::len(frame)) : 0;
  glue::batch_columns batch(n);
  const auto add = [&](const char* name, batch_column column) {
    batch.add_dictionary(name, column.dictionary, std::move(column.codes), column.nulls);
  };
  if (!rows) {  // also the unsplit shape of a query without rows
    add("STATIONID", {{}, glue::big_buffer_of<std::int32_t>(0), false});
    add("ITEMID", {{}, glue::big_buffer_of<std::int32_t>(0), false});
    if (names)
      for (const char* column : kNamedColumns) add(column, {{}, glue::big_buffer_of<std::int32_t>(0), false});
    batch.add_float32("OBSVALUE", glue::big_buffer_of<float>(0));
    batch.add_timestamp_ns("STARTDATE", glue::big_buffer_of<std::int64_t>(0), false);
    return batch.record_batch();
  }
  const py::module_ np = py::module_::import("numpy");
  for (const char* column : {"STATIONID", "ITEMID"}) add(column, text_column(frame[column], column));
  if (names)
    for (const char* column : kNamedColumns) add(column, categorical_column(np, frame[column], column));
  batch.add_float32("OBSVALUE", copy_of<float>(frame["OBSVALUE"].attr("to_numpy")(
                                    py::arg("dtype") = np.attr("float32"), py::arg("na_value") = np.attr("nan"))));
  const py::object times = np.attr("asarray")(frame.attr("index"), py::arg("dtype") = "datetime64[ns]");
  batch.add_timestamp_ns("STARTDATE", copy_of<std::int64_t>(times.attr("view")("int64")), true);
  return batch.record_batch();
}

}  // namespace precuro::fetch_common
