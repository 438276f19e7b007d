#include "fetch_common/day_rows.h"

#include <optional>
#include <string_view>
#include <vector>

#include <algorithm>

#include "core/big_buffer.h"
#include "core/replace_text.h"
#include "core/vocabulary.h"
#include "fetch_common/frames.h"
#include "glue/arrow_text.h"
#include "glue/interp.h"
#include "glue/times.h"

namespace precuro::fetch_common {

using glue::nanosecond_columns;

py::object series_rows(const fetch_module& module, py::object df) {
  py::list by;
  for (const char* name : {"ITEMID", "STATIONID", "POINTID", "STARTDATE"}) by.append(column_name(module, name));
  df = df.attr("sort_values")(py::arg("by") = by);
  nanosecond_columns(df);
  const std::string stationid = column_name(module, "STATIONID");
  const std::string pointid = column_name(module, "POINTID");
  set_column(df, stationid.c_str(), py::object(df[stationid.c_str()]) + py::object(df[pointid.c_str()]));
  py::list keep;
  for (const char* name : {"STARTDATE", "STATIONID", "ITEMID", "OBSVALUE"}) keep.append(column_name(module, name));
  return df.attr("loc")[py::make_tuple(py::slice(), keep)];
}

// Every day value read by what it holds, whatever the driver made of it and
// whatever gzip_flag said: a large object is read; bytes that begin with
// gzip's magic number are decompressed through the module's `gzip`; other
// bytes, and what decompression gives, are UTF-8 text; text and missing
// values stay as they are. The column is replaced only where a cell
// changed, so that a read of plain texts costs one type test a day row.
py::object decoded_day_value(const fetch_module& module, py::object cell, py::object& decompress) {
  if (glue::has_attr(cell, "read")) cell = cell.attr("read")();  // a large object
  if (PyUnicode_Check(cell.ptr())) return cell;
  py::bytes raw(py::module_::import("builtins").attr("bytes")(cell));
  const std::string_view head(PyBytes_AS_STRING(raw.ptr()),
                              static_cast<std::size_t>(std::min<py::ssize_t>(PyBytes_GET_SIZE(raw.ptr()), 2)));
  if (head == "\x1f\x8b") {
    if (!decompress) decompress = module.attr("gzip").attr("decompress");
    raw = decompress(raw);
  }
  return raw.attr("decode")("utf-8");
}

void decode_day_values(const fetch_module& module, const py::object& df) {
  const std::string obsvalue = column_name(module, "OBSVALUE");
  const py::object column = df[obsvalue.c_str()];
  if (py::str(column.attr("dtype").attr("kind")).cast<std::string>() != "O") return;  // text of pandas 3, or floats
  py::list cells(column.attr("tolist")());
  bool changed = false;
  py::object decompress;
  for (std::size_t i = 0, n = cells.size(); i < n; ++i) {
    py::object cell = cells[i];
    if (PyUnicode_Check(cell.ptr()) || cell.is_none() || PyFloat_Check(cell.ptr())) continue;
    cells[i] = decoded_day_value(module, cell, decompress);
    changed = true;
  }
  // A list, whose type pandas infers as for the texts it reads itself.
  if (changed) set_column(df, obsvalue.c_str(), cells);
}

void expand_empty_days(const fetch_module& module, const py::object& df, const std::string& empty_day) {
  const std::size_t ncolumns = py::len(df.attr("columns"));
  for (std::size_t c = 0; c < ncolumns; ++c) {
    py::object column = df.attr("iloc")[py::make_tuple(py::slice(), c)];
    if (column.attr("dtype").attr("kind").cast<std::string>() != "O") continue;
    {
      // Text in Arrow memory is searched where it is: most columns hold no
      // empty day, and then no str is made for any of their cells.
      const glue::arrow_text in_place = glue::arrow_text::of(column);
      if (in_place.ok()) {
        const std::vector<packed::cell>& texts = in_place.cells();
        const bool any = glue::without_gil([&](const core::stop_check& interrupt) {
          std::size_t scanned = 0;
          for (const packed::cell& t : texts) {
            if (t.data == nullptr) continue;
            if (std::string_view(t.data, t.size).find(vocabulary::kEmptyDayWord) != std::string_view::npos) return true;
            scanned += t.size;
            if (scanned >= core::kBytesBetweenChecks) {
              interrupt.throw_if_requested();
              scanned = 0;
            }
          }
          return false;
        });
        if (!any) continue;
      }
    }
    py::list cells = column.attr("tolist")();

    struct text_cell {
      std::size_t row;
      std::string_view text;
    };
    std::vector<text_cell> texts;
    for (std::size_t r = 0; r < cells.size(); ++r) {
      PyObject* cell = PyList_GET_ITEM(cells.ptr(), static_cast<Py_ssize_t>(r));
      if (!PyUnicode_Check(cell)) continue;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(cell, &size);
      if (data == nullptr) throw py::error_already_set();
      texts.push_back({r, std::string_view(data, static_cast<std::size_t>(size))});
    }

    std::vector<std::optional<std::string>> expanded(texts.size());
    {
      py::gil_scoped_release nogil;
      for (std::size_t i = 0; i < texts.size(); ++i)
        expanded[i] = text::replace_all(texts[i].text, vocabulary::kEmptyDayWord, empty_day);
    }

    bool changed = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!expanded[i]) continue;
      cells[texts[i].row] = py::str(*expanded[i]);
      changed = true;
    }
    if (!changed) continue;
    // A Series of the column's own dtype keeps its type (object, or the text
    // dtype of pandas 3): a plain list would let pandas infer one from the
    // values.
    py::object replaced = module.attr("pd").attr("Series")(cells, py::arg("index") = df.attr("index"),
                                                           py::arg("dtype") = column.attr("dtype"));
    df.attr("isetitem")(c, replaced);
  }
  // What the read, the sort and the expansion freed (the driver's texts,
  // the frame library's first arrays, the cells made here) goes back to the
  // system before the split allocates the samples: the allocators would
  // keep it resident, unused, beside them; with pandas 3 that was a third of
  // the peak of a year of second data.
  glue::release_unused_arrow_memory();
  py::gil_scoped_release nogil;
  core::return_free_memory();
}

}  // namespace precuro::fetch_common
