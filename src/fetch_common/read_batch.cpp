#include "fetch_common/read_batch.h"

#include <cstdint>
#include <string>
#include <vector>

#include "fetch_common/series_names.h"
#include "glue/arrow_batch.h"

namespace precuro::fetch_common {
namespace {

// A batch without rows: every column of the schema, each of length zero.
py::object empty_batch(bool names) {
  glue::batch_columns batch(0);
  batch.add_dictionary("STATIONID", {}, glue::big_buffer_of<std::int32_t>(0), false);
  batch.add_dictionary("ITEMID", {}, glue::big_buffer_of<std::int32_t>(0), false);
  if (names)
    for (const char* column : kNamedColumns)
      batch.add_dictionary(column, {}, glue::big_buffer_of<std::int32_t>(0), false);
  batch.add_float32("OBSVALUE", glue::big_buffer_of<float>(0));
  batch.add_timestamp_ns("STARTDATE", glue::big_buffer_of<std::int64_t>(0));
  return batch.record_batch();
}

// A text column as dictionary<int32, string>. Text already in Arrow memory
// (pandas' pyarrow-backed str and string dtypes) goes as its arrays, without
// a Python object per row; any other dtype through its objects, missing
// values (None, NaN, pd.NA) nulls. pyarrow's hash encodes it.
py::object text_array(const py::module_& pa, const py::object& column) {
  const py::object text = pa.attr("string")();
  const py::object values = column.attr("array");
  const py::object arrays = py::module_::import("pandas").attr("arrays");
  if (py::isinstance(values, arrays.attr("ArrowStringArray")) ||
      py::isinstance(values, arrays.attr("ArrowExtensionArray"))) {
    const py::object chunked = pa.attr("chunked_array")(values.attr("__arrow_array__")());
    return chunked.attr("cast")(text).attr("combine_chunks")().attr("dictionary_encode")();
  }
  const py::object objects = column.attr("to_numpy")(py::arg("dtype") = "object");
  return pa.attr("array")(objects, py::arg("type") = text, py::arg("from_pandas") = true).attr("dictionary_encode")();
}

}  // namespace

py::object batch_of_frame(const py::object& frame, bool names) {
  if (frame.is_none() || py::len(frame) == 0) return empty_batch(names);
  const py::module_ pa = py::module_::import("pyarrow");
  const py::module_ np = py::module_::import("numpy");
  const py::object text = pa.attr("string")();
  py::list arrays, labels;
  for (const char* column : {"STATIONID", "ITEMID"}) {
    arrays.append(text_array(pa, frame[column]));
    labels.append(column);
  }
  if (names)
    for (const char* column : kNamedColumns) {
      py::object values = frame[column];
      if (!py::str(values.attr("dtype")).equal(py::str("category"))) values = values.attr("astype")("category");
      const py::object codes = np.attr("asarray")(values.attr("cat").attr("codes"), py::arg("dtype") = "int32");
      const py::object categories =
          np.attr("asarray")(values.attr("cat").attr("categories"), py::arg("dtype") = "object");
      arrays.append(pa.attr("DictionaryArray")
                        .attr("from_arrays")(pa.attr("array")(codes, py::arg("mask") = codes.attr("__lt__")(0)),
                                             pa.attr("array")(categories, py::arg("type") = text)));
      labels.append(column);
    }
  arrays.append(pa.attr("array")(
      frame["OBSVALUE"].attr("to_numpy")(py::arg("dtype") = np.attr("float32"), py::arg("na_value") = np.attr("nan"))));
  labels.append("OBSVALUE");
  arrays.append(pa.attr("array")(np.attr("asarray")(frame.attr("index"), py::arg("dtype") = "datetime64[ns]")));
  labels.append("STARTDATE");
  return pa.attr("RecordBatch").attr("from_arrays")(arrays, py::arg("names") = labels);
}

}  // namespace precuro::fetch_common
