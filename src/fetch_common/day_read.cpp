#include "fetch_common/day_read.h"

#include <datetime.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/civil_days.h"
#include "core/replace_text.h"
#include "core/series_merge.h"
#include "fetch_common/day_rows.h"
#include "fetch_common/series_names.h"
#include "glue/arrow_batch.h"
#include "glue/day_unpack.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::fetch_common {
namespace {

// The UTF-8 bytes of an exact str, or false (no error left set) for any
// other object and for a str without a UTF-8 form.
bool exact_text(PyObject* cell, std::string_view& out) {
  if (!PyUnicode_CheckExact(cell)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(cell, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out = std::string_view(data, static_cast<std::size_t>(size));
  return out.find(vocabulary::kEmptyDayWord) == std::string_view::npos;
}

// Nanoseconds since 1970 of a naive datetime of the nanosecond range.
bool naive_time(PyObject* cell, std::int64_t& out) {
  if (!PyDateTime_CheckExact(cell) || reinterpret_cast<PyDateTime_DateTime*>(cell)->hastzinfo) return false;
  const int year = PyDateTime_GET_YEAR(cell);
  // 1678 to 2261: wholly inside the range, a bound a driver's day never nears.
  if (year < 1678 || year > 2261) return false;
  const std::int64_t seconds =
      core::days_from_civil(year, PyDateTime_GET_MONTH(cell), PyDateTime_GET_DAY(cell)) * 86400 +
      PyDateTime_DATE_GET_HOUR(cell) * 3600 + PyDateTime_DATE_GET_MINUTE(cell) * 60 + PyDateTime_DATE_GET_SECOND(cell);
  out = seconds * 1000000000 + std::int64_t{PyDateTime_DATE_GET_MICROSECOND(cell)} * 1000;
  return true;
}

// A value decode_day_values reads as text: str, bytes, a large object.
bool day_value(PyObject* cell, bool none_values) {
  if (PyUnicode_Check(cell) || PyBytes_Check(cell)) return true;
  if (cell == Py_None) return none_values;
  if (PyFloat_Check(cell)) return false;
  const int has_read = PyObject_HasAttrString(cell, "read");
  return has_read == 1;
}

// Nanoseconds between the samples of a row, as split_lines steps them.
std::int64_t step_of(const vocabulary::sampling& s) {
  switch (s.seconds) {
    case 1: return 1000000000LL;
    case 3600: return 3600000000000LL;
    case 86400: return 86400000000000LL;
    default: return 60000000000LL;
  }
}

// The rows' order of series_rows: by ITEMID, STATIONID, POINTID, STARTDATE,
// stably (pandas' sort by several columns), texts compared as the
// interpreter compares str, code point by code point, which is the order of
// their UTF-8 bytes.
std::vector<series::row_number> series_order(const driver_day_rows& rows) {
  return glue::without_gil([&](const core::stop_check&) {
    std::vector<series::row_number> order(rows.size());
    std::iota(order.begin(), order.end(), series::row_number{0});
    std::stable_sort(order.begin(), order.end(), [&](series::row_number a, series::row_number b) {
      if (const int c = rows.item_text[a].compare(rows.item_text[b]); c != 0) return c < 0;
      if (const int c = rows.station_text[a].compare(rows.station_text[b]); c != 0) return c < 0;
      if (const int c = rows.point_text[a].compare(rows.point_text[b]); c != 0) return c < 0;
      return rows.start[a] < rows.start[b];
    });
    return order;
  });
}

}  // namespace

bool reads_natively(const fetch_module& module, const py::object& conn) {
  if (!reads_on_cursor(conn)) return false;
  if (!is_loaded(module.attr("pd"), "pandas") || !is_loaded(module.attr("np"), "numpy")) return false;
  const py::object tsc = module.attr("tsc");
  if (!glue::has_attr(tsc, "pd") || !glue::has_attr(tsc, "np") || !glue::has_attr(tsc, "split_lines")) return false;
  if (!is_loaded(tsc.attr("pd"), "pandas") || !is_loaded(tsc.attr("np"), "numpy")) return false;
  // The package's own cleaning module and its own function: a replacement
  // written in Python, or another module's function, is called as before.
  // A stand-in for the module needs no name of its own.
  const py::object split_lines = tsc.attr("split_lines");
  const py::object tsc_name = glue::attr_or(tsc, "__name__", py::none());
  return PyCFunction_Check(split_lines.ptr()) && PyUnicode_Check(tsc_name.ptr()) &&
         py::str(tsc_name).cast<std::string>() == "precuro.cleaning" && is_loaded(tsc, "precuro.cleaning") &&
         py::object(split_lines.attr("__name__")).equal(py::str("split_lines")) &&
         py::object(split_lines.attr("__module__")).equal(tsc_name);
}

std::optional<driver_day_rows> day_rows_of(const fetch_module& module, const fetched_rows& fetched, bool none_values) {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  // Where each column stands, each named once.
  constexpr const char* kNames[] = {"STARTDATE", "STATIONID", "POINTID", "ITEMID", "OBSVALUE"};
  std::size_t at[std::size(kNames)];
  const std::size_t ncolumns = fetched.columns.size();
  for (std::size_t k = 0; k < std::size(kNames); ++k) {
    const std::string wanted = column_name(module, kNames[k]);
    std::size_t found = 0, where = 0;
    for (std::size_t c = 0; c < ncolumns; ++c) {
      PyObject* label = PyList_GET_ITEM(fetched.columns.ptr(), static_cast<Py_ssize_t>(c));
      std::string_view text;
      if (!PyUnicode_CheckExact(label)) return std::nullopt;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(label, &size);
      if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
      }
      std::string name(data, static_cast<std::size_t>(size));
      if (module.is.column_case == name_case::lowered)
        for (char& ch : name)
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (name == wanted) {
        ++found;
        where = c;
      }
    }
    if (found != 1) return std::nullopt;
    at[k] = where;
  }

  driver_day_rows out;
  out.rows = fetched.rows;
  const std::size_t n = out.rows.size();
  if (n == 0 || n > std::numeric_limits<series::row_number>::max()) return std::nullopt;
  for (auto* v : {&out.item, &out.station, &out.point, &out.value}) v->resize(n);
  for (auto* v : {&out.item_text, &out.station_text, &out.point_text}) v->resize(n);
  out.start.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    PyObject* row = PyList_GET_ITEM(out.rows.ptr(), static_cast<Py_ssize_t>(r));
    if (!PyTuple_CheckExact(row) || static_cast<std::size_t>(PyTuple_GET_SIZE(row)) != ncolumns) return std::nullopt;
    const auto cell = [&](std::size_t k) { return PyTuple_GET_ITEM(row, static_cast<Py_ssize_t>(at[k])); };
    out.station[r] = cell(1);
    out.point[r] = cell(2);
    out.item[r] = cell(3);
    out.value[r] = cell(4);
    if (!naive_time(cell(0), out.start[r]) || !exact_text(out.station[r], out.station_text[r]) ||
        !exact_text(out.point[r], out.point_text[r]) || !exact_text(out.item[r], out.item_text[r]) ||
        !day_value(out.value[r], none_values))
      return std::nullopt;
  }
  return out;
}

std::vector<packed::cell> day_texts(const fetch_module& module, const std::vector<PyObject*>& values, py::list& owned) {
  std::vector<packed::cell> cells(values.size());
  py::object decompress;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* value = values[i];
    if (!PyUnicode_Check(value)) {
      if (value == Py_None) {
        cells[i] = {nullptr, 0};
        continue;
      }
      const py::object cell = decoded_day_value(module, py::reinterpret_borrow<py::object>(value), decompress);
      owned.append(cell);
      value = cell.ptr();
    }
    Py_ssize_t size = 0;
    // As the pandas road, which reads the text for "NULLALL", refuses a str
    // without a UTF-8 form.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) throw py::error_already_set();
    cells[i] = {data, static_cast<std::size_t>(size)};
  }
  return cells;
}

namespace {

// Each distinct text of a column a code, in the order first met: the
// dictionary of a column of a record batch.
struct text_codes {
  std::vector<std::string> dictionary;
  std::unordered_map<std::string, std::int32_t> code;
  std::int32_t of(std::string text) {
    const auto [at, added] = code.try_emplace(std::move(text), static_cast<std::int32_t>(dictionary.size()));
    if (added) dictionary.push_back(at->first);
    return at->second;
  }
};

}  // namespace

py::object split_day_rows(const fetch_module& module, const py::object& conn, driver_day_rows& rows,
                          const vocabulary::sampling& sampling, bool names, bool arrow) {
  const std::size_t n = rows.size();
  const std::vector<series::row_number> order = series_order(rows);

  // STATIONID with the point run together: one str per run of a series for
  // a frame, one code per distinct series for a batch.
  py::list stations, items;
  text_codes station_codes, item_codes;
  std::vector<std::int32_t> station_of_row, item_of_row;
  std::vector<std::string> series_texts, item_texts;
  series_points points;
  if (names)
    for (std::size_t r = 0; r < n; ++r)
      points.try_emplace(std::string(rows.station_text[r]) + std::string(rows.point_text[r]),
                         std::string(rows.station_text[r]), std::string(rows.point_text[r]));
  py::object joined;
  for (std::size_t i = 0; i < n; ++i) {
    const series::row_number r = order[i];
    const bool same = i > 0 && rows.station_text[r] == rows.station_text[order[i - 1]] &&
                      rows.point_text[r] == rows.point_text[order[i - 1]];
    if (arrow) {
      const bool same_item = i > 0 && rows.item_text[r] == rows.item_text[order[i - 1]];
      station_of_row.push_back(
          same ? station_of_row.back()
               : station_codes.of(std::string(rows.station_text[r]) + std::string(rows.point_text[r])));
      item_of_row.push_back(same_item ? item_of_row.back() : item_codes.of(std::string(rows.item_text[r])));
    } else {
      if (!same) {
        joined = py::reinterpret_steal<py::object>(PyUnicode_Concat(rows.station[r], rows.point[r]));
        if (!joined) throw py::error_already_set();
      }
      stations.append(joined);
      items.append(rows.item[r]);
    }
    if (names) {
      series_texts.push_back(std::string(rows.station_text[r]) + std::string(rows.point_text[r]));
      item_texts.emplace_back(rows.item_text[r]);
    }
  }
  const py::object pd = module.attr("pd");
  const py::object np = module.attr("np");
  std::vector<glue::repeated_column> others;
  py::list labels;
  // For a batch: the code of each row in each column, and the columns' texts.
  std::vector<std::vector<std::int32_t>> row_codes;
  std::vector<std::vector<std::string>> dictionaries;
  if (arrow) {
    row_codes.push_back(std::move(station_of_row));
    dictionaries.push_back(std::move(station_codes.dictionary));
    row_codes.push_back(std::move(item_of_row));
    dictionaries.push_back(std::move(item_codes.dictionary));
  } else {
    // The text columns as pandas reads text from a driver's rows.
    others.push_back(glue::repeated_column::of(pd, np, pd.attr("Series")(stations)));
    others.push_back(glue::repeated_column::of(pd, np, pd.attr("Series")(items)));
  }
  labels.append("STATIONID");
  labels.append("ITEMID");
  if (names) {
    std::vector<named_column> named = name_columns(module, conn, series_texts, item_texts, points);
    for (std::size_t c = 0; c < named.size(); ++c) {
      if (arrow) {
        std::vector<std::int32_t>& codes = row_codes.emplace_back();
        for (const std::int64_t code : named[c].codes) codes.push_back(static_cast<std::int32_t>(code));
        dictionaries.push_back(std::move(named[c].categories));
      } else {
        // The codes of each row in the dtype of the column, repeated onto the
        // samples as they are: no categorical made of the rows.
        glue::repeated_column column;
        column.dtype = named[c].dtype(module);
        column.values = named[c].code_array();
        column.numpy = column.categories = true;
        others.push_back(std::move(column));
      }
      labels.append(kNamedColumns[c]);
    }
  }
  labels.append("OBSVALUE");

  // The texts in series order, decoded; "NULLALL" days expanded.
  std::vector<PyObject*> values(n);
  std::vector<std::int64_t> start(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = rows.value[order[i]];
    start[i] = rows.start[order[i]];
  }
  py::list owned;
  std::vector<packed::cell> cells = day_texts(module, values, owned);
  const std::string empty_day = vocabulary::empty_day(sampling);
  std::vector<std::optional<std::string>> expanded(n);
  glue::without_gil([&](const core::stop_check& interrupt) {
    std::size_t scanned = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (cells[i].data == nullptr) continue;
      expanded[i] =
          text::replace_all(std::string_view(cells[i].data, cells[i].size), vocabulary::kEmptyDayWord, empty_day);
      if (expanded[i]) cells[i] = {expanded[i]->data(), expanded[i]->size()};
      scanned += cells[i].size;
      if (scanned >= core::kBytesBetweenChecks) {
        interrupt.throw_if_requested();
        scanned = 0;
      }
    }
  });

  glue::say("splitting data...");
  if (!arrow)
    return glue::unpack_day_rows(pd, np, cells, std::move(start), py::none(), step_of(sampling),
                                 sampling.seconds <= 3600, others, py::str("STARTDATE"), pd.attr("Index")(labels));

  // The codes repeated onto the samples beside the parse, natively: no text
  // and no Python object per sample.
  std::vector<glue::big_buffer<std::int32_t>> repeated(row_codes.size());
  const auto plain_codes = [&](const py::array_t<series::row_number>& sample_rows) {
    const auto samples = static_cast<std::size_t>(sample_rows.size());
    std::vector<glue::plain_repeat> plain;
    for (std::size_t c = 0; c < row_codes.size(); ++c) {
      repeated[c] = glue::big_buffer_of<std::int32_t>(samples);
      plain.push_back({row_codes[c].data(), repeated[c].get(), sizeof(std::int32_t)});
    }
    return plain;
  };
  glue::unpacked_samples unpacked =
      glue::unpack_samples(np, cells, std::move(start), step_of(sampling), sampling.seconds <= 3600, plain_codes,
                           [](const py::array_t<series::row_number>&, const std::size_t*) {});
  glue::batch_columns batch(unpacked.size);
  for (std::size_t c = 0; c < row_codes.size(); ++c) {
    const bool may_be_null =
        std::any_of(row_codes[c].begin(), row_codes[c].end(), [](std::int32_t code) { return code < 0; });
    batch.add_dictionary(py::str(labels[c]).cast<std::string>().c_str(), dictionaries[c], std::move(repeated[c]),
                         may_be_null);
  }
  batch.add_float32("OBSVALUE", std::move(unpacked.values));
  batch.add_timestamp_ns("STARTDATE", std::move(unpacked.times), false);  // every row held text
  return batch.record_batch();
}

}  // namespace precuro::fetch_common
