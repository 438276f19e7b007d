// on_grid and gaps: the series of a frame of samples on the regular grid of
// their days, and the runs of grid times without a value.
//
// The frame is read once: the times as int64 nanoseconds, the values as the
// frame's own float array, the keys as codes (text in Arrow memory coded by
// its bytes as it is read from the Arrow buffers, without the GIL, the two
// key columns side by side; text in object columns coded by its bytes with
// the GIL held; other columns by pandas' factorize), every other column
// factorized by pandas, so that each row's series and the constancy of the
// carried columns are told apart natively. The series are numbered, the
// rows checked and walked in time order (grid.h) without the GIL; no Python
// object is made per sample. The carried columns are taken from the first
// row of each series, keeping their dtype: text in Arrow memory repeated
// onto the long form's cells natively, any other column by its own take.
// Where the rows are the long form's cells already (whole days in which
// every series has every sample, as a fetch of complete days gives them),
// the long form is the frame's own values and key texts, copied (Arrow
// memory, which nobody changes, shared), with no walk and no repeat.
#include <pybind11/numpy.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cleaning/cleaning.h"
#include "cleaning/grid.h"
#include "core/vocabulary.h"
#include "glue/arrow_text.h"
#include "glue/interp.h"
#include "glue/plain_array.h"
#include "glue/times.h"

namespace precuro::cleaning {
namespace {

using glue::module_attr;

// The names of the columns in the frame's case: fetched frames are upper
// case, split_lines' lower case.
struct naming {
  bool upper = true;
  std::string operator()(std::string name) const {
    if (!upper)
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return name;
  }
};

// The positions of the columns named `name` (text) among `columns`.
std::vector<std::size_t> positions_of(const py::list& columns, const std::string& name) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string text;
    if (glue::utf8_of(columns[i], text) && text == name) found.push_back(i);
  }
  return found;
}

// A column of the frame taken once: the object, its dtype and its position.
struct column {
  std::size_t position;
  py::object name;
  py::object series;  // the Series
  py::object dtype;
};

// The text by which a key orders: a str's UTF-8 bytes, for anything else
// those of its str().
std::string key_text(const py::handle& value) {
  py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value);
  // A lone surrogate has no UTF-8 form; it orders by its own code.
  py::bytes bytes = text.attr("encode")("utf-8", "surrogatepass");
  return std::string(bytes);
}

// pandas' codes of a column (-1 for a missing value), the call's own array.
py::array_t<std::int64_t> codes_of(const py::object& pd, const py::object& series) {
  py::tuple result = pd.attr("factorize")(series);
  py::array_t<std::int64_t> codes =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(result[0]);
  if (!codes) throw py::error_already_set();
  return codes;
}

// A key column as codes per row and the rank of each code's text.
struct key_codes {
  core::big_array<std::uint32_t> codes;  // per row, grid::kNoCode for a missing key
  std::vector<std::uint32_t> rank;       // per code
  bool by_bytes = false;                 // texts coded by their bytes: equal codes, equal texts
};

void rank_texts(key_codes& k, const std::vector<std::string_view>& texts) {
  std::vector<std::uint32_t> by_text(texts.size());
  std::iota(by_text.begin(), by_text.end(), 0U);
  std::stable_sort(by_text.begin(), by_text.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  k.rank.resize(texts.size());
  for (std::size_t r = 0; r < by_text.size(); ++r) k.rank[by_text[r]] = static_cast<std::uint32_t>(r);
}

bool is_missing(PyObject* item, PyObject* na) {
  return item == Py_None || item == na || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
}

// The codes of an object column's texts, missing values kNoCode; nothing when a
// cell holds anything else. Runs with the GIL held; a row holding one of
// the few objects met last takes its code (the rows of a frame of samples
// take turns among a few series, each repeating one str object). Every
// object whose text is kept is held in `held`, and each object remembered
// by its address is held while it is, so that the texts stay and an address
// names no other object while the codes are made, even if a signal handler
// changes the column.
std::optional<grid::coded_texts> object_codes(const py::array& objects, PyObject* na, py::list& held) {
  const auto n = static_cast<std::size_t>(objects.size());
  grid::coded_texts out;
  out.codes = core::big_array<std::uint32_t>(n);
  grid::text_coder texts;
  constexpr std::size_t kRecent = 4;
  py::object recent[kRecent];
  std::uint32_t recent_code[kRecent] = {};
  std::size_t remembered = 0, next_recent = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % core::kSamplesBetweenChecks == core::kSamplesBetweenChecks - 1 && PyErr_CheckSignals() != 0)
      throw py::error_already_set();
    PyObject* item = static_cast<PyObject* const*>(objects.data())[i];
    std::size_t k = 0;
    while (k < remembered && recent[k].ptr() != item) ++k;
    if (k < remembered) {
      out.codes[i] = recent_code[k];
      continue;
    }
    std::uint32_t code = grid::kNoCode;
    if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &size);
      if (data == nullptr) {
        // A lone surrogate: pandas' factorize and str() decide.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
      }
      const std::size_t known = texts.texts().size();
      code = static_cast<std::uint32_t>(texts.code_of(std::string_view(data, static_cast<std::size_t>(size))));
      if (texts.texts().size() != known) held.append(py::handle(item));
    } else if (!is_missing(item, na)) {
      return std::nullopt;
    }
    recent[next_recent] = py::reinterpret_borrow<py::object>(item);
    recent_code[next_recent] = code;
    next_recent = (next_recent + 1) % kRecent;
    remembered = std::max(remembered, next_recent == 0 ? kRecent : next_recent);
    out.codes[i] = code;
  }
  out.texts = texts.texts();
  return out;
}

// Object columns: NumPy's, and pandas' strings kept as Python objects.
bool holds_objects(const py::object& pd, const py::object& dtype) {
  if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
  return py::isinstance(dtype, pd.attr("StringDtype")) &&
         py::str(dtype.attr("storage")).cast<std::string>() == "python";
}

// The codes of Arrow texts, made as the cells are read, block by block,
// without the GIL; the texts coded are copied out, for the cells are valid
// only while they are visited.
struct arrow_key {
  core::big_array<std::uint32_t> codes;  // the first `rows` hold a code
  std::size_t rows = 0;
  std::vector<std::string> texts;
};

arrow_key code_arrow_key(const glue::arrow_cells& column, std::size_t rows, const core::stop_check& interrupt) {
  arrow_key k;
  k.codes = core::big_array<std::uint32_t>(rows);
  grid::text_coder coder;
  column.visit(
      [&](std::size_t first, const packed::cell* cells, std::size_t n) {
        if (first + n > k.codes.size()) {  // a column longer than the index: refused once read
          core::big_array<std::uint32_t> larger(std::max(first + n, 2 * k.codes.size()));
          std::copy(k.codes.data(), k.codes.data() + first, larger.data());
          k.codes = std::move(larger);
        }
        std::uint32_t* const codes = k.codes.data() + first;
        for (std::size_t i = 0; i < n; ++i)
          codes[i] = cells[i].data == nullptr
                         ? grid::kNoCode
                         : static_cast<std::uint32_t>(coder.code_of(std::string_view(cells[i].data, cells[i].size)));
        k.rows = first + n;
        for (std::size_t c = k.texts.size(); c < coder.texts().size(); ++c) k.texts.emplace_back(coder.texts()[c]);
      },
      interrupt);
  return k;
}

key_codes key_of(arrow_key&& coded) {
  key_codes k;
  if (coded.rows == coded.codes.size()) {
    k.codes = std::move(coded.codes);
  } else {
    k.codes = core::big_array<std::uint32_t>(coded.rows);
    std::copy(coded.codes.data(), coded.codes.data() + coded.rows, k.codes.data());
  }
  rank_texts(k, std::vector<std::string_view>(coded.texts.begin(), coded.texts.end()));
  k.by_bytes = true;
  return k;
}

// The codes of a key column that holds no Arrow texts. Text in an object
// column is coded here by its bytes: pandas' factorize hashes every value
// anew, which took most of a call. Any other column (categories, numbers)
// is factorized by pandas, its values ordered by their str().
key_codes read_key(const py::object& pd, const py::object& series) {
  key_codes k;
  if (holds_objects(pd, series.attr("dtype"))) {
    const py::array objects = py::array::ensure(series.attr("to_numpy")(py::arg("dtype") = "object"));
    if (!objects) throw py::error_already_set();
    py::list held;
    std::optional<grid::coded_texts> coded = object_codes(objects, pd.attr("NA").ptr(), held);
    if (coded) {
      k.codes = std::move(coded->codes);
      rank_texts(k, coded->texts);
      k.by_bytes = true;
      return k;
    }
  }
  py::tuple result = pd.attr("factorize")(series);
  const auto codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(result[0]);
  if (!codes) throw py::error_already_set();
  const std::int64_t* const from = codes.data();
  k.codes = core::big_array<std::uint32_t>(static_cast<std::size_t>(codes.size()));
  for (std::size_t r = 0; r < k.codes.size(); ++r) {
    // A code beyond 32 bits would name more texts than the coder takes.
    if (from[r] >= std::int64_t{grid::kNoCode}) throw std::length_error("on_grid: more distinct keys than 2**32 - 2");
    k.codes[r] = from[r] < 0 ? grid::kNoCode : static_cast<std::uint32_t>(from[r]);
  }
  std::vector<std::string> texts;
  for (py::handle unique : py::object(result[1])) texts.push_back(key_text(unique));
  rank_texts(k, std::vector<std::string_view>(texts.begin(), texts.end()));
  return k;
}

// Below a few tens of thousands of rows a thread costs more than it saves.
constexpr std::size_t kRowsWorthAThread = std::size_t{1} << 16;

// The codes of the station and the item columns. Texts in Arrow memory
// (pandas 3's text columns) are coded natively, the two columns side by
// side when both are, on a thread each, as split_lines parses beside its
// repeats; the station is read first, so that an invalid array of both
// columns is reported as before, the station's.
std::pair<key_codes, key_codes> read_keys(const py::object& pd, const py::object& station, const py::object& item,
                                          std::size_t rows) {
  const glue::arrow_cells station_cells = glue::arrow_cells::of(station);
  const glue::arrow_cells item_cells = glue::arrow_cells::of(item);
  const auto coded = [rows](const glue::arrow_cells& cells) {
    return [&cells, rows](const core::stop_check& interrupt) { return code_arrow_key(cells, rows, interrupt); };
  };
  if (station_cells.ok() && item_cells.ok()) {
    glue::alongside<arrow_key> items(coded(item_cells), rows >= kRowsWorthAThread);
    key_codes s = key_of(glue::without_gil(coded(station_cells)));
    return {std::move(s), key_of(items.get())};
  }
  key_codes s = station_cells.ok() ? key_of(glue::without_gil(coded(station_cells))) : read_key(pd, station);
  key_codes i = item_cells.ok() ? key_of(glue::without_gil(coded(item_cells))) : read_key(pd, item);
  return {std::move(s), std::move(i)};
}

// Everything a call reads of the frame, and the grid it spans.
struct frame_read {
  const char* function;
  std::string data_type;
  naming names;
  py::object frame;
  py::object index_name;
  std::vector<column> columns;                   // every column of the frame, in order
  std::size_t station = 0, item = 0, value = 0;  // positions of the key and value columns
  py::array_t<std::int64_t> times;
  py::array values;  // float32 or float64, C order
  key_codes station_codes, item_codes;
  grid::numbered series;
  std::optional<py::array_t<std::int64_t>> order;  // the rows in time order, when they are not
  grid::layout layout{};

  std::size_t rows() const { return static_cast<std::size_t>(times.size()); }

  std::string at_row(std::size_t r) const {
    const auto ns = times.data()[r];
    return py::str(module_attr(module_name(), "pd").attr("Timestamp")(ns)).cast<std::string>();
  }
  std::string series_of_row(std::size_t r) const {
    return "the series " + names("STATIONID") + "=" + cell(station, r) + " " + names("ITEMID") + "=" + cell(item, r);
  }
  std::string cell(std::size_t position, std::size_t r) const {
    return py::repr(columns[position].series.attr("iloc")[py::int_(r)]).cast<std::string>();
  }
  [[noreturn]] void fail(const std::string& message) const {
    throw py::value_error(std::string(function) + ": " + message);
  }
};

std::string dtype_text(const py::object& dtype) { return py::str(dtype).cast<std::string>(); }

void read_columns(frame_read& f) {
  const py::list names = f.frame.attr("columns").attr("tolist")();
  const bool upper = !positions_of(names, "STATIONID").empty() || !positions_of(names, "ITEMID").empty() ||
                     !positions_of(names, "OBSVALUE").empty() || positions_of(names, "stationid").empty();
  f.names.upper = upper;
  std::string missing;
  std::size_t* const at[] = {&f.station, &f.item, &f.value};
  const char* const wanted[] = {"STATIONID", "ITEMID", "OBSVALUE"};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::vector<std::size_t> found = positions_of(names, f.names(wanted[k]));
    if (found.size() > 1) f.fail("the frame has " + std::to_string(found.size()) + " columns " + f.names(wanted[k]));
    if (found.empty())
      missing += (missing.empty() ? "" : ", ") + f.names(wanted[k]);
    else
      *at[k] = found[0];
  }
  if (!missing.empty())
    f.fail(
        "the frame needs the columns STATIONID, ITEMID and OBSVALUE (or stationid, itemid and obsvalue, as "
        "split_lines gives them); missing: " +
        missing);
  const py::object iloc = f.frame.attr("iloc");
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  for (std::size_t i = 0; i < names.size(); ++i) {
    py::object series = iloc[py::make_tuple(all_rows, i)];
    f.columns.push_back({i, names[i], series, series.attr("dtype")});
  }
}

void read_times(const py::object& pd, frame_read& f) {
  const py::object index = f.frame.attr("index");
  if (!py::isinstance(index, pd.attr("DatetimeIndex")))
    throw py::type_error(std::string(f.function) + " needs a frame indexed by time (a DatetimeIndex), not a " +
                         py::str(py::type::of(index).attr("__name__")).cast<std::string>());
  if (!index.attr("tz").is_none())
    throw py::type_error(std::string(f.function) + " needs times without a time zone; this index is in " +
                         py::str(index.attr("tz")).cast<std::string>() + " (index.tz_localize(None) drops it)");
  f.index_name = index.attr("name");
  const py::object ns = glue::nanosecond_index(index).attr("to_numpy")().attr("view")("int64");
  f.times = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(ns);
  if (!f.times) throw py::error_already_set();
}

void read_values(const py::object& np, frame_read& f) {
  const column& c = f.columns[f.value];
  const bool plain_float = py::isinstance(c.dtype, np.attr("dtype")) &&
                           c.dtype.attr("kind").cast<std::string>() == "f" &&
                           (c.dtype.attr("itemsize").cast<int>() == 4 || c.dtype.attr("itemsize").cast<int>() == 8);
  if (!plain_float)
    throw py::type_error(std::string(f.function) + ": " + f.names("OBSVALUE") +
                         " must hold float32 values (float64 is taken too), not " + dtype_text(c.dtype));
  f.values = py::array::ensure(c.series.attr("to_numpy")(), py::array::c_style);
  if (!f.values) throw py::error_already_set();
}

// The days the frame's request covered, when its attrs say so:
// attrs["precuro"]["startdate"] and ["enddate"], "YYYYMMDD" texts, in order.
std::optional<std::pair<std::int64_t, std::int64_t>> requested_days(const py::object& frame) {
  py::object attrs = glue::attr_or(frame, "attrs", py::none());
  if (!PyDict_Check(attrs.ptr())) return std::nullopt;
  PyObject* ours = PyDict_GetItemString(attrs.ptr(), "precuro");  // borrowed
  if (ours == nullptr || !PyDict_Check(ours)) return std::nullopt;
  std::optional<std::int64_t> days[2];
  const char* const keys[] = {"startdate", "enddate"};
  for (std::size_t k = 0; k < 2; ++k) {
    PyObject* text = PyDict_GetItemString(ours, keys[k]);
    if (text == nullptr || !PyUnicode_Check(text)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
      // No UTF-8 form (a lone surrogate): no date either.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
      PyErr_Clear();
      return std::nullopt;
    }
    days[k] = grid::day_number(std::string_view(utf8, static_cast<std::size_t>(size)));
  }
  if (!days[0] || !days[1] || *days[0] > *days[1]) return std::nullopt;
  return std::make_pair(*days[0], *days[1]);
}

// The whole days of nanosecond times: from 1677-09-22 to 2262-04-10.
constexpr std::int64_t kFirstWholeDay = grid::day_of(std::numeric_limits<std::int64_t>::min() + 1) + 1;
constexpr std::int64_t kLastWholeDay = grid::day_of(std::numeric_limits<std::int64_t>::max()) - 1;

void lay_out(const py::object& np, frame_read& f, int seconds, const grid::span& span) {
  if (span.nat) f.fail("the index holds no time (NaT) at row " + std::to_string(*span.nat));
  std::optional<std::pair<std::int64_t, std::int64_t>> days = requested_days(f.frame);
  if (f.rows() != 0) {
    // Rows beyond the requested days widen the grid: no sample is dropped.
    const std::pair<std::int64_t, std::int64_t> held{grid::day_of(span.first), grid::day_of(span.last)};
    days = days ? std::make_pair(std::min(days->first, held.first), std::max(days->second, held.second)) : held;
  }
  f.layout.step = std::int64_t{seconds} * grid::kNanosPerSecond;
  f.layout.series = f.series.first_row.size();
  if (!days) return;  // no row, no day: an empty grid
  if (days->first < kFirstWholeDay || days->second > kLastWholeDay)
    f.fail("the grid's days reach beyond the whole days of nanosecond times (1677-09-22 to 2262-04-10)");
  f.layout.origin = days->first * grid::kNanosPerDay;
  f.layout.slots = (days->second - days->first + 1) * (86400 / seconds);
  if (!span.ordered) {
    py::object order = np.attr("argsort")(f.times, py::arg("kind") = "stable");
    f.order = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(order);
    if (!*f.order) throw py::error_already_set();
  }
}

// Every column but the keys and the values must hold one value per series.
void check_carried(const py::object& pd, const frame_read& f) {
  for (const column& c : f.columns) {
    if (c.position == f.station || c.position == f.item || c.position == f.value) continue;
    const py::array_t<std::int64_t> codes = codes_of(pd, c.series);
    if (static_cast<std::size_t>(codes.size()) != f.rows())
      f.fail("the index and the column " + py::repr(c.name).cast<std::string>() + " differ in length");
    const std::optional<std::size_t> varying = glue::without_gil(
        [&](const core::stop_check& interrupt) { return grid::first_varying(codes.data(), f.series, interrupt); });
    if (!varying) continue;
    const std::size_t first = f.series.first_row[f.series.series[*varying]];
    f.fail("the column " + py::repr(c.name).cast<std::string>() + " is not constant within " +
           f.series_of_row(*varying) + ": " + f.cell(c.position, first) + " at " + f.at_row(first) + ", " +
           f.cell(c.position, *varying) + " at " + f.at_row(*varying));
  }
}

frame_read read_frame(const char* function, const py::object& df, const py::object& data_type) {
  py::object pd = module_attr(module_name(), "pd");
  py::object np = module_attr(module_name(), "np");
  if (!py::isinstance(df, pd.attr("DataFrame"))) {
    PyErr_Format(PyExc_TypeError, "%s expects a pandas DataFrame, not %.200s", function, Py_TYPE(df.ptr())->tp_name);
    throw py::error_already_set();
  }
  frame_read f;
  f.function = function;
  f.frame = df;
  if (!PyUnicode_Check(data_type.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s: data_type must be a sampling label (text), not %.200s", function,
                 Py_TYPE(data_type.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(data_type.ptr(), &size);
  if (utf8 != nullptr) {
    f.data_type.assign(utf8, static_cast<std::size_t>(size));
  } else {
    // A lone surrogate has no UTF-8 form, and is no label.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  const std::optional<vocabulary::sampling> sampling =
      utf8 != nullptr ? vocabulary::sampling_for(f.data_type) : std::nullopt;
  if (!sampling) {
    std::string labels;
    for (std::string_view label : vocabulary::sampling_labels())
      labels += (labels.empty() ? "" : ", ") + std::string(label);
    f.fail("data_type " + glue::shown(data_type) + " is no sampling label; the labels are " + labels);
  }

  read_columns(f);
  read_times(pd, f);
  read_values(np, f);
  const std::size_t rows = f.rows();
  std::tie(f.station_codes, f.item_codes) = read_keys(pd, f.columns[f.station].series, f.columns[f.item].series, rows);
  if (static_cast<std::size_t>(f.values.size()) != rows || f.station_codes.codes.size() != rows ||
      f.item_codes.codes.size() != rows)
    f.fail("the index and the columns of the frame differ in length");

  // The span of the times, beside the numbering of the series: each reads
  // arrays of its own.
  const std::int64_t* const times = f.times.data();
  glue::alongside<grid::span> span(
      [times, rows](const core::stop_check& interrupt) { return grid::time_span(times, rows, interrupt); },
      rows >= kRowsWorthAThread);
  const grid::keys keys{f.item_codes.codes.data(), f.station_codes.codes.data(), rows, &f.item_codes.rank,
                        &f.station_codes.rank};
  f.series = glue::without_gil([&](const core::stop_check& interrupt) { return grid::number_series(keys, interrupt); });
  if (f.series.missing) {
    const std::size_t r = *f.series.missing;
    const std::size_t position = f.item_codes.codes[r] >= f.item_codes.rank.size() ? f.item : f.station;
    f.fail("the column " + f.names(position == f.item ? "ITEMID" : "STATIONID") + " holds no value (" +
           f.cell(position, r) + ") at " + f.at_row(r) + ", row " + std::to_string(r));
  }
  check_carried(pd, f);
  lay_out(np, f, sampling->seconds, span.get());
  return f;
}

template <typename T>
grid::samples<T> samples_of(const frame_read& f) {
  return {f.times.data(), f.series.series.data(), static_cast<const T*>(f.values.data()),
          f.order ? f.order->data() : nullptr, f.rows()};
}

void raise_fault(const frame_read& f, const grid::fault& found) {
  const std::string time = f.at_row(found.row);
  switch (found.kind) {
    case grid::fault_kind::none: return;
    case grid::fault_kind::off_grid:
      f.fail("the sample of " + f.series_of_row(found.row) + " at " + time + " is off the grid of " + f.data_type +
             " (00:00 and every " + std::to_string(f.layout.step / grid::kNanosPerSecond) + " s after it)");
    case grid::fault_kind::conflict:
      f.fail(f.series_of_row(found.row) + " has two rows at " + time +
             " with different values: " + py::repr(f.values.attr("item")(found.earlier)).cast<std::string>() + " and " +
             py::repr(f.values.attr("item")(found.row)).cast<std::string>());
    case grid::fault_kind::unordered: f.fail("the times of the frame changed during the call");
  }
}

// Runs `work` on the frame's values as the float type they hold.
template <typename Work>
grid::fault on_values(const frame_read& f, Work&& work) {
  return glue::without_gil([&](const core::stop_check& interrupt) {
    return f.values.itemsize() == 4 ? work(samples_of<float>(f), interrupt) : work(samples_of<double>(f), interrupt);
  });
}

// Refuses a grid that could not be held in the machine's memory, before
// asking for it: a frame of two samples centuries apart would otherwise
// have the process killed when the memory is touched.
void check_size(const frame_read& f, double bytes_per_cell) {
  const double cells = static_cast<double>(f.layout.slots) * static_cast<double>(f.layout.series);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  const double memory = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
  if (memory == 0.0 || cells * bytes_per_cell <= memory) return;
  const std::string message =
      std::string(f.function) + ": the grid of " + std::to_string(f.layout.series) + " series over " +
      std::to_string(f.layout.slots) + " times of " + f.data_type + " would need about " +
      std::to_string(static_cast<long long>(cells * bytes_per_cell / 1e9)) + " GB, more than this machine's memory";
  PyErr_SetString(PyExc_MemoryError, message.c_str());
  throw py::error_already_set();
}

py::object grid_index(const py::object& pd, const py::array_t<std::int64_t>& ns, const py::object& name) {
  return pd.attr("DatetimeIndex")(ns.attr("view")("datetime64[ns]"), py::arg("name") = name, py::arg("copy") = false);
}

// The column's values at `rows`, of the column's dtype: NumPy's take for
// NumPy columns, the array type's own for the others (categories stay
// categories).
py::object taken(const column& c, const py::array_t<std::int64_t>& rows) {
  const bool numpy = py::isinstance<py::dtype>(c.dtype);
  return (numpy ? c.series.attr("to_numpy")() : c.series.attr("array")).attr("take")(rows);
}

void carry_attrs(const py::object& from, const py::object& to) {
  to.attr("attrs") = py::module_::import("copy").attr("deepcopy")(from.attr("attrs"));
}

// The first row of each series.
py::array_t<std::int64_t> first_rows(const frame_read& f) {
  py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(f.layout.series));
  for (std::size_t s = 0; s < f.layout.series; ++s)
    rows.mutable_data()[s] = static_cast<std::int64_t>(f.series.first_row[s]);
  return rows;
}

// A column of texts in Arrow memory on the long form's cells, built in
// Arrow memory from the texts of the series' first rows, which take turns
// (grid.h's long_rows gives them, series_of_cells() returns them); None for
// any other column.
template <typename SeriesOfCells>
py::object tiled_texts(const column& c, const py::array_t<std::int64_t>& firsts, SeriesOfCells&& series_of_cells,
                       std::size_t cells, std::size_t slots) {
  const py::object of_series = c.series.attr("take")(firsts);
  const glue::arrow_text texts = glue::arrow_text::of(of_series);
  if (!texts.ok() || texts.offsets_kind() == 0) return py::none();
  const std::uint32_t* const series = series_of_cells();
  std::vector<std::size_t> row_begin(texts.cells().size() + 1);
  for (std::size_t s = 0; s < row_begin.size(); ++s) row_begin[s] = s * slots;
  return glue::repeat_arrow_text(c.dtype, texts, row_begin.data(), series, cells);
}

// A NumPy object column on the long form's cells: the object of each
// series' first row on each of its cells, a reference each, made with the
// GIL held, so that no other thread can free an object between its copy and
// its reference (as the day rows' repeats do; NumPy's take of objects goes
// through a general copy per cell). None for any other column.
py::object tiled_objects(const column& c, const py::array_t<std::int64_t>& firsts, std::size_t cells) {
  if (!py::isinstance<py::dtype>(c.dtype) || py::reinterpret_borrow<py::dtype>(c.dtype).kind() != 'O')
    return py::none();
  const py::array of_series = py::array::ensure(c.series.attr("to_numpy")().attr("take")(firsts), py::array::c_style);
  if (!of_series) throw py::error_already_set();
  const auto period = static_cast<std::size_t>(of_series.size());
  py::array out(of_series.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(cells)});
  auto* const* items = static_cast<PyObject* const*>(of_series.data());
  auto* copies = static_cast<PyObject**>(out.mutable_data());
  for (std::size_t j = 0, s = 0; j < cells; ++j, s = s + 1 == period ? 0 : s + 1) {
    if (j % core::kSamplesBetweenChecks == core::kSamplesBetweenChecks - 1 && PyErr_CheckSignals() != 0)
      throw py::error_already_set();
    PyObject* item = items[s];
    Py_INCREF(item);
    Py_XSETREF(copies[j], item);
  }
  return out;
}

// A key column whose rows are the long form's cells already, as a new
// array of the column's values (the caller's frame and the result share
// no array that either could change; Arrow memory, which nobody changes,
// is shared): the texts of a key coded by its bytes are the texts of its
// series' first row. None for a key coded otherwise, whose values pandas
// only found equal.
py::object key_as_is(const column& c, const key_codes& k) {
  if (!k.by_bytes) return py::none();
  const bool numpy = py::isinstance<py::dtype>(c.dtype);
  return numpy ? c.series.attr("to_numpy")().attr("copy")() : c.series.attr("array").attr("copy")();
}

py::object long_form(const py::object& pd, const frame_read& f) {
  const auto cells = static_cast<std::size_t>(f.layout.slots) * f.layout.series;
  check_size(f, static_cast<double>(f.values.itemsize()) + 16.0 + 8.0 * static_cast<double>(f.columns.size()));
  const bool as_is = !f.order && glue::without_gil([&](const core::stop_check& interrupt) {
    return grid::fills_long_form(f.times.data(), f.series, f.layout, interrupt);
  });
  // The times of the frame's own index where its rows are the cells (an
  // index is never changed in place: pandas' copies share it too).
  py::array_t<std::int64_t> times = as_is ? f.times : glue::plain_array<std::int64_t>(cells);
  py::array values = glue::plain_array(f.values.dtype(), cells);
  // The series of each cell, for the text columns repeated onto the cells:
  // made with the times, or when a column needs it.
  std::optional<py::array_t<std::uint32_t>> series_of;
  if (as_is) {
    const auto bytes = cells * static_cast<std::size_t>(f.values.itemsize());
    if (bytes != 0) std::memcpy(values.mutable_data(), f.values.data(), bytes);
  } else {
    series_of = glue::plain_array<std::uint32_t>(cells);
    void* const out = values.mutable_data();
    std::int64_t* const time_out = times.mutable_data();
    std::uint32_t* const series_out = series_of->mutable_data();
    raise_fault(f, on_values(f, [&](const auto& in, const core::stop_check& interrupt) {
                  using T = std::remove_const_t<std::remove_pointer_t<decltype(in.value)>>;
                  grid::long_rows(f.layout, f.series, time_out, nullptr, series_out, interrupt);
                  return grid::place(in, f.layout, grid::form::long_form, static_cast<T*>(out), interrupt);
                }));
  }
  const auto cell_series = [&]() -> const std::uint32_t* {
    if (!series_of) {
      series_of = glue::plain_array<std::uint32_t>(cells);
      std::uint32_t* const series_out = series_of->mutable_data();
      glue::without_gil([&](const core::stop_check& interrupt) {
        grid::long_rows(f.layout, f.series, nullptr, nullptr, series_out, interrupt);
      });
    }
    return series_of->data();
  };

  const py::object index = grid_index(pd, times, f.index_name);
  const py::object series = pd.attr("Series");
  const py::array_t<std::int64_t> firsts = first_rows(f);
  // The rows carried onto each cell, for the columns NumPy or pandas
  // takes: made only when a column needs them.
  std::optional<py::array_t<std::int64_t>> rows;
  py::dict data;
  for (const column& c : f.columns) {
    py::object cells_of = py::none();
    if (c.position == f.value)
      cells_of = values;
    else if (as_is && (c.position == f.station || c.position == f.item))
      cells_of = key_as_is(c, c.position == f.station ? f.station_codes : f.item_codes);
    if (cells_of.is_none() && c.position != f.value)
      cells_of = tiled_texts(c, firsts, cell_series, cells, static_cast<std::size_t>(f.layout.slots));
    if (cells_of.is_none() && c.position != f.value) cells_of = tiled_objects(c, firsts, cells);
    if (cells_of.is_none()) {
      if (!rows) {
        rows = glue::plain_array<std::int64_t>(cells);
        std::int64_t* const row_out = rows->mutable_data();
        glue::without_gil([&](const core::stop_check& interrupt) {
          grid::long_rows(f.layout, f.series, nullptr, row_out, nullptr, interrupt);
        });
      }
      cells_of = taken(c, *rows);
    }
    data[py::int_(c.position)] =
        series(cells_of, py::arg("index") = index, py::arg("dtype") = c.dtype, py::arg("copy") = false);
  }
  // The index given: every column is on it already.
  py::object result = pd.attr("DataFrame")(data, py::arg("index") = index, py::arg("copy") = false);
  result.attr("columns") = f.frame.attr("columns");
  carry_attrs(f.frame, result);
  return result;
}

// "STATIONNAME POINT ITEMNAME" where the frame has those columns, else
// "STATIONID ITEMID", from the first row of each series.
py::list wide_labels(const frame_read& f) {
  const py::list names = f.frame.attr("columns").attr("tolist")();
  std::vector<std::size_t> parts{f.station, f.item};
  std::vector<std::size_t> named;
  for (const char* name : {"STATIONNAME", "POINT", "ITEMNAME"}) {
    const std::vector<std::size_t> found = positions_of(names, f.names(name));
    if (found.size() == 1) named.push_back(found[0]);
  }
  if (named.size() == 3) parts = named;
  const py::array_t<std::int64_t> firsts = first_rows(f);
  std::vector<py::list> values;
  for (std::size_t position : parts) values.push_back(f.columns[position].series.attr("take")(firsts).attr("tolist")());
  py::list labels;
  for (std::size_t s = 0; s < f.layout.series; ++s) {
    py::list words;
    for (const py::list& v : values) words.append(py::str(v[s]));
    labels.append(py::str(" ").attr("join")(words));
  }
  return labels;
}

py::object wide_form(const py::object& pd, const frame_read& f) {
  const auto slots = static_cast<std::size_t>(f.layout.slots);
  check_size(f, static_cast<double>(f.values.itemsize()));
  py::array values = glue::plain_array(f.values.dtype(), slots * f.layout.series);
  void* const out = values.mutable_data();
  raise_fault(f, on_values(f, [&](const auto& in, const core::stop_check& interrupt) {
                using T = std::remove_const_t<std::remove_pointer_t<decltype(in.value)>>;
                return grid::place(in, f.layout, grid::form::wide_form, static_cast<T*>(out), interrupt);
              }));
  // The grid as pandas makes it, with its frequency.
  const py::object index =
      pd.attr("date_range")(pd.attr("Timestamp")(f.layout.origin), py::arg("periods") = slots,
                            py::arg("freq") = pd.attr("Timedelta")(f.layout.step), py::arg("name") = f.index_name);
  // The times of one series together: the transposed view is the block
  // pandas keeps, so nothing is copied.
  const py::object matrix = values.attr("reshape")(py::make_tuple(f.layout.series, slots)).attr("T");
  py::object result = pd.attr("DataFrame")(
      matrix, py::arg("index") = index, py::arg("columns") = pd.attr("Index")(wide_labels(f)), py::arg("copy") = false);
  carry_attrs(f.frame, result);
  return result;
}

}  // namespace

py::object on_grid(py::object df, py::object data_type, py::object wide) {
  const bool as_wide = glue::truthy(wide);
  const frame_read f = read_frame("on_grid", df, data_type);
  const py::object pd = module_attr(module_name(), "pd");
  return as_wide ? wide_form(pd, f) : long_form(pd, f);
}

py::object gaps(py::object df, py::object data_type) {
  const frame_read f = read_frame("gaps", df, data_type);
  const py::object pd = module_attr(module_name(), "pd");
  std::vector<grid::gap> found;
  raise_fault(f, on_values(f, [&](const auto& in, const core::stop_check& interrupt) {
                return grid::find_gaps(in, f.layout, found, interrupt);
              }));
  const std::size_t n = found.size();
  py::array_t<std::int64_t> rows = glue::plain_array<std::int64_t>(n), first = glue::plain_array<std::int64_t>(n),
                            last = glue::plain_array<std::int64_t>(n), samples = glue::plain_array<std::int64_t>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const grid::gap& g = found[k];
    rows.mutable_data()[k] = static_cast<std::int64_t>(f.series.first_row[g.series]);
    first.mutable_data()[k] = f.layout.origin + g.first_slot * f.layout.step;
    last.mutable_data()[k] = f.layout.origin + g.last_slot * f.layout.step;
    samples.mutable_data()[k] = g.last_slot - g.first_slot + 1;
  }
  const py::object series = pd.attr("Series");
  py::dict data;
  for (std::size_t position : {f.station, f.item}) {
    const column& c = f.columns[position];
    data[c.name] = series(taken(c, rows), py::arg("dtype") = c.dtype, py::arg("copy") = false);
  }
  data[py::str(f.names("FIRST"))] = series(first.attr("view")("datetime64[ns]"), py::arg("copy") = false);
  data[py::str(f.names("LAST"))] = series(last.attr("view")("datetime64[ns]"), py::arg("copy") = false);
  data[py::str(f.names("SAMPLES"))] = series(samples, py::arg("copy") = false);
  py::object result = pd.attr("DataFrame")(data, py::arg("copy") = false);
  carry_attrs(f.frame, result);
  return result;
}

}  // namespace precuro::cleaning
