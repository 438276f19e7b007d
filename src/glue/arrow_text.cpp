#include "glue/arrow_text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/big_buffer.h"
#include "core/repeat_text.h"
#include "glue/arrow_c.h"
#include "glue/interp.h"

namespace precuro::glue {

struct arrow_chunks {
  std::vector<ArrowArray> arrays;
  ~arrow_chunks() {
    for (ArrowArray& a : arrays)
      if (a.release != nullptr) a.release(&a);
  }
};

namespace {

// The Arrow formats of text read here: string, large_string and
// string_view, whose cells are found through 32-bit offsets, 64-bit offsets
// and 16-byte views. A dictionary column of one of them is read through its
// indices. Any other format takes the caller's general path.
char text_kind(const char* format) {
  if (format == nullptr) return 0;
  if (std::strcmp(format, "u") == 0) return 'u';
  if (std::strcmp(format, "U") == 0) return 'U';
  if (std::strcmp(format, "vu") == 0) return 'v';
  return 0;
}

// The width in bytes of the integer indices of a dictionary column, or 0
// for a format that is none: signed or unsigned, 8 to 64 bits.
int index_width(const char* format) {
  if (format == nullptr || format[0] == '\0' || format[1] != '\0') return 0;
  switch (format[0]) {
    case 'c':
    case 'C': return 1;
    case 's':
    case 'S': return 2;
    case 'i':
    case 'I': return 4;
    case 'l':
    case 'L': return 8;
    default: return 0;
  }
}

}  // namespace

// How a column's chunks are read: the kind of their texts, and whether the
// chunks hold indices into a dictionary of such texts. Outside the unnamed
// namespace: imported_texts, which the header declares, holds one.
struct text_layout {
  char kind = 0;
  int index_width = 0;  // 0: the chunks hold the texts themselves
  bool index_signed = false;
};

namespace {

text_layout layout_of(const ArrowSchema& schema) {
  text_layout out;
  if (schema.dictionary == nullptr) {
    out.kind = text_kind(schema.format);
    return out;
  }
  out.index_width = index_width(schema.format);
  if (out.index_width != 0) out.kind = text_kind(schema.dictionary->format);
  out.index_signed = out.index_width != 0 && std::islower(static_cast<unsigned char>(schema.format[0])) != 0;
  return out;
}

struct schema_holder {
  ArrowSchema schema{};
  ~schema_holder() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};

struct stream_holder {
  ArrowArrayStream stream{};
  ~stream_holder() {
    if (stream.release != nullptr) stream.release(&stream);
  }
  [[noreturn]] void fail(int code) {
    const char* message = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    throw std::runtime_error(std::string("reading an Arrow stream: ") +
                             (message != nullptr ? message : std::strerror(code)));
  }
};

// A fault of an array's layout, in the words of pyarrow's full validation
// ("Invalid: Offset invariant failure: ..."); the reader adds the chunk.
struct invalid_array {
  std::string message;
};

[[noreturn]] void invalid(std::string message) { throw invalid_array{std::move(message)}; }

// The sizes pyarrow's own (cheap) validation has checked against the
// buffers before any of this runs: the offsets, views and indices cover the
// array's offset + length, the validity bitmap as many bits, and the first
// and last offsets of a string array lie within its data. What only a full
// pass shows is checked here, as the cells are read: every offset, view and
// index, so that no cell points outside its buffer.
void check_shape(const ArrowArray& a, std::int64_t buffers) {
  if (a.length < 0 || a.offset < 0)
    invalid("Invalid: Array has negative length or offset: " + std::to_string(a.length) + ", " +
            std::to_string(a.offset));
  if (a.n_buffers != buffers && !(buffers < 0 && a.n_buffers >= -buffers))
    invalid("Invalid: Array has " + std::to_string(a.n_buffers) + " buffers");
  if (a.length > 0 && a.buffers[1] == nullptr)
    invalid("Invalid: Array of length " + std::to_string(a.length) + " has no buffer of offsets, views or indices");
}

bool is_valid(const ArrowArray& a, std::int64_t i) {
  if (a.null_count == 0 || a.buffers[0] == nullptr) return true;
  const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
  const std::int64_t at = a.offset + i;
  return ((bits[at >> 3] >> (at & 7)) & 1) != 0;
}

// The cells of a string or large_string array. Every offset of the array,
// a null's too, must be at least the one before it: the first lies in the
// data, as does the last, so all the cells then do.
template <typename Offset, typename Cells>
void append_offset_cells(const ArrowArray& a, Cells& cells) {
  check_shape(a, 3);
  if (a.length == 0) return;
  const auto* offsets = static_cast<const Offset*>(a.buffers[1]) + a.offset;
  if (offsets[0] < 0)
    invalid("Invalid: Offset invariant failure: array starts at negative offset " + std::to_string(offsets[0]));
  const auto non_monotonic = [&](std::int64_t i) {
    invalid("Invalid: Offset invariant failure: non-monotonic offset at slot " + std::to_string(i) + ": " +
            std::to_string(offsets[i]) + " < " + std::to_string(offsets[i - 1]));
  };
  const auto* data = static_cast<const char*>(a.buffers[2]);
  if constexpr (requires { cells.free_space(); }) {
    // A block at a time where no cell is null, each offset checked in the
    // same pass that makes the cells, before the block is passed on: the
    // offsets are read from memory once.
    if (data != nullptr && (a.null_count == 0 || a.buffers[0] == nullptr)) {
      for (std::int64_t i = 0; i < a.length;) {
        const auto n = static_cast<std::int64_t>(std::min(cells.room(), static_cast<std::size_t>(a.length - i)));
        packed::cell* const out = cells.free_space();
        for (std::int64_t k = 0; k < n; ++k) {
          const Offset from = offsets[i + k], to = offsets[i + k + 1];
          if (to < from) non_monotonic(i + k + 1);
          out[k] = {data + from, static_cast<std::size_t>(to - from)};
        }
        cells.filled(static_cast<std::size_t>(n));
        i += n;
      }
      return;
    }
  }
  for (std::int64_t i = 1; i <= a.length; ++i)
    if (offsets[i] < offsets[i - 1]) non_monotonic(i);
  // An array of empty texts may come without data; its cells are still text.
  if (data == nullptr && offsets[a.length] != offsets[0])
    invalid("Invalid: Array of texts spanning " + std::to_string(offsets[a.length] - offsets[0]) +
            " bytes has no data");
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (!is_valid(a, i))
      cells.push_back({nullptr, 0});
    else if (data == nullptr)
      cells.push_back({"", 0});
    else
      cells.push_back({data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])});
  }
}

// The cells of a string_view array: buffers validity, views, the data
// buffers, then their sizes (int64). A view of up to 12 bytes holds its
// text; a longer one names a data buffer and an offset in it.
template <typename Cells>
void append_view_cells(const ArrowArray& a, Cells& cells) {
  check_shape(a, -3);
  const std::int64_t data_buffers = a.n_buffers - 3;
  const auto* sizes = static_cast<const std::int64_t*>(a.buffers[a.n_buffers - 1]);
  if (data_buffers > 0 && sizes == nullptr) invalid("Invalid: Array of views has no buffer sizes");
  const auto* views = static_cast<const char*>(a.buffers[1]);
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (!is_valid(a, i)) {
      cells.push_back({nullptr, 0});
      continue;
    }
    const char* view = views + (a.offset + i) * 16;
    std::int32_t size = 0, buffer = 0, offset = 0;
    std::memcpy(&size, view, 4);
    if (size < 0) invalid("Invalid: View at slot " + std::to_string(i) + " has negative size " + std::to_string(size));
    if (size <= 12) {
      cells.push_back({view + 4, static_cast<std::size_t>(size)});
      continue;
    }
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    if (buffer < 0 || buffer >= data_buffers)
      invalid("Index error: View at slot " + std::to_string(i) + " references buffer " + std::to_string(buffer) +
              " but there are only " + std::to_string(data_buffers) + " data buffers");
    if (offset < 0)
      invalid("Invalid: View at slot " + std::to_string(i) + " has negative offset " + std::to_string(offset));
    const std::int64_t end = std::int64_t{offset} + size;
    if (end > sizes[buffer] || a.buffers[2 + buffer] == nullptr)
      invalid("Index error: View at slot " + std::to_string(i) + " references range " + std::to_string(offset) + "-" +
              std::to_string(end) + " of buffer " + std::to_string(buffer) + " but that buffer is only " +
              std::to_string(sizes[buffer]) + " bytes long");
    cells.push_back({static_cast<const char*>(a.buffers[2 + buffer]) + offset, static_cast<std::size_t>(size)});
  }
}

template <typename Cells>
void append_text_cells(const ArrowArray& a, char kind, Cells& cells) {
  switch (kind) {
    case 'u': append_offset_cells<std::int32_t>(a, cells); break;
    case 'U': append_offset_cells<std::int64_t>(a, cells); break;
    default: append_view_cells(a, cells);
  }
}

std::int64_t index_at(const void* indices, int width, bool is_signed, std::int64_t at) {
  switch (width) {
    case 1:
      return is_signed ? std::int64_t{static_cast<const std::int8_t*>(indices)[at]}
                       : std::int64_t{static_cast<const std::uint8_t*>(indices)[at]};
    case 2:
      return is_signed ? std::int64_t{static_cast<const std::int16_t*>(indices)[at]}
                       : std::int64_t{static_cast<const std::uint16_t*>(indices)[at]};
    case 4:
      return is_signed ? std::int64_t{static_cast<const std::int32_t*>(indices)[at]}
                       : std::int64_t{static_cast<const std::uint32_t*>(indices)[at]};
    default: {
      if (is_signed) return static_cast<const std::int64_t*>(indices)[at];
      // An index beyond int64 is beyond every dictionary; -1 says so.
      const std::uint64_t u = static_cast<const std::uint64_t*>(indices)[at];
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                      : static_cast<std::int64_t>(u);
    }
  }
}

// The cells of a dictionary array: each valid index names a cell of the
// chunk's dictionary, read (and checked) whole first.
template <typename Cells>
void append_dictionary_cells(const ArrowArray& a, const text_layout& layout, Cells& cells) {
  check_shape(a, 2);
  if (a.dictionary == nullptr) invalid("Invalid: Dictionary array has no dictionary");
  std::vector<packed::cell> entries;
  try {
    append_text_cells(*a.dictionary, layout.kind, entries);
  } catch (invalid_array& e) {
    e.message = "Invalid: Dictionary invalid: " + e.message;
    throw;
  }
  const auto entry_count = static_cast<std::int64_t>(entries.size());
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (!is_valid(a, i)) {
      cells.push_back({nullptr, 0});
      continue;
    }
    const std::int64_t index = index_at(a.buffers[1], layout.index_width, layout.index_signed, a.offset + i);
    if (index < 0 || index >= entry_count)
      invalid("Invalid: Dictionary indices invalid: Invalid: Value at position " + std::to_string(i) +
              " out of bounds: " + std::to_string(index) + " (should be in [0, " + std::to_string(entry_count - 1) +
              "])");
    cells.push_back(entries[static_cast<std::size_t>(index)]);
  }
}

// The chunked array behind a pandas text column with Arrow storage, or None.
py::object arrow_storage(const py::object& column) {
  py::object dtype = column.attr("dtype");
  const std::string type_name = py::str(py::type::of(dtype).attr("__name__")).cast<std::string>();
  if (type_name != "StringDtype" && type_name != "ArrowDtype") return py::none();
  const py::object storage = attr_or(dtype, "storage", py::none());
  if (!storage.equal(py::str("pyarrow")) && !storage.equal(py::str("pyarrow_numpy"))) return py::none();
  py::object array = column.attr("array");
  if (!has_attr(array, "__arrow_array__")) return py::none();
  return array.attr("__arrow_array__")();
}

}  // namespace

arrow_text::arrow_text() = default;
arrow_text::~arrow_text() = default;
arrow_text::arrow_text(arrow_text&&) noexcept = default;
arrow_text& arrow_text::operator=(arrow_text&&) noexcept = default;

// The arrays of a column's Arrow texts and their layout, imported through
// the C stream interface; no arrays when the column has none this code
// reads.
struct imported_texts {
  std::unique_ptr<arrow_chunks> chunks;
  text_layout layout;
  std::size_t rows = 0;
};

namespace {

imported_texts import_texts(const py::object& column) {
  imported_texts out;
  const py::object chunked = arrow_storage(column);
  if (chunked.is_none()) return out;
  // pyarrow before 14 exports no stream; such columns take the general
  // path, through pyarrow's own conversion, which follows the offsets as
  // they are: its full validation first.
  if (!has_attr(chunked, "__arrow_c_stream__")) {
    chunked.attr("validate")(py::arg("full") = true);
    return out;
  }
  // The stream is moved out of its capsule, which then releases nothing.
  const py::object capsule = chunked.attr("__arrow_c_stream__")();
  auto* exported = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (exported == nullptr) throw py::error_already_set();
  stream_holder s;
  s.stream = *exported;
  exported->release = nullptr;
  schema_holder schema;
  if (const int code = s.stream.get_schema(&s.stream, &schema.schema)) s.fail(code);
  out.layout = layout_of(schema.schema);
  if (out.layout.kind == 0) return out;
  // pyarrow's cheap validation: the sizes of the buffers, which the C data
  // interface does not carry, against the array's offset and length. Its
  // error is a ValueError (ArrowInvalid).
  chunked.attr("validate")();
  auto chunks = std::make_unique<arrow_chunks>();
  for (;;) {
    ArrowArray a{};
    if (const int code = s.stream.get_next(&s.stream, &a)) s.fail(code);
    if (a.release == nullptr) break;
    try {
      chunks->arrays.push_back(a);
    } catch (...) {
      a.release(&a);
      throw;
    }
  }
  for (const ArrowArray& a : chunks->arrays) out.rows += static_cast<std::size_t>(std::max<std::int64_t>(a.length, 0));
  out.chunks = std::move(chunks);
  return out;
}

// The cells of every chunk, checked, in row order, into `cells`.
template <typename Cells>
void read_cells(const imported_texts& in, Cells& cells) {
  for (std::size_t c = 0; c < in.chunks->arrays.size(); ++c) {
    const ArrowArray& a = in.chunks->arrays[c];
    try {
      if (in.layout.index_width != 0)
        append_dictionary_cells(a, in.layout, cells);
      else
        append_text_cells(a, in.layout.kind, cells);
    } catch (const invalid_array& e) {
      throw py::value_error("In chunk " + std::to_string(c) + ": " + e.message);
    }
  }
}

// Cells passed on to a visitor a block at a time, with a check for a stop
// between two blocks.
class block_sink {
 public:
  block_sink(const arrow_cells::cell_visitor& visit, const core::stop_check& interrupt)
      : visit_(visit), interrupt_(interrupt), block_(core::kSamplesBetweenChecks) {}

  void push_back(packed::cell c) {
    block_[size_++] = c;
    if (size_ == block_.size()) flush();
  }
  // Room for `room()` cells at free_space(), of which `filled(n)` takes n.
  std::size_t room() const noexcept { return block_.size() - size_; }
  packed::cell* free_space() noexcept { return block_.data() + size_; }
  void filled(std::size_t n) {
    size_ += n;
    if (size_ == block_.size()) flush();
  }
  void flush() {
    if (size_ == 0) return;
    if (first_ != 0) interrupt_.throw_if_requested();
    visit_(first_, block_.data(), size_);
    first_ += size_;
    size_ = 0;
  }

 private:
  const arrow_cells::cell_visitor& visit_;
  const core::stop_check& interrupt_;
  std::vector<packed::cell> block_;
  std::size_t size_ = 0, first_ = 0;
};

}  // namespace

arrow_text arrow_text::of(const py::object& column) {
  arrow_text out;
  imported_texts in = import_texts(column);
  if (!in.chunks) return out;
  out.cells_.reserve(in.rows);
  read_cells(in, out.cells_);
  // A dictionary column is read through its indices, but not written back.
  out.kind_ = in.layout.index_width == 0 ? in.layout.kind : 0;
  out.chunks_ = std::move(in.chunks);
  return out;
}

arrow_cells::arrow_cells() = default;
arrow_cells::~arrow_cells() = default;
arrow_cells::arrow_cells(arrow_cells&&) noexcept = default;
arrow_cells& arrow_cells::operator=(arrow_cells&&) noexcept = default;

arrow_cells arrow_cells::of(const py::object& column) {
  arrow_cells out;
  imported_texts in = import_texts(column);
  if (in.chunks) out.in_ = std::make_unique<imported_texts>(std::move(in));
  return out;
}

void arrow_cells::visit(const cell_visitor& visit, const core::stop_check& interrupt) const {
  block_sink sink(visit, interrupt);
  read_cells(*in_, sink);
  sink.flush();
}

namespace {

// The buffers of an array built here, freed by its release callback, which
// whoever imported the array calls (from any thread, with or without the GIL).
// A string or large_string array has three buffers (validity, offsets,
// data); a string_view array four (validity, views, data, and the data's
// size as the one entry of its buffer sizes).
struct built_array {
  void* validity = nullptr;
  void* offsets = nullptr;  // or the views
  void* data = nullptr;
  std::int64_t data_size = 0;
  const void* buffers[4] = {nullptr, nullptr, nullptr, nullptr};
  ~built_array() {
    std::free(validity);
    std::free(offsets);
    std::free(data);
  }
};

void release_built(ArrowArray* a) {
  delete static_cast<built_array*>(a->private_data);
  a->release = nullptr;
}

void release_static_schema(ArrowSchema* s) { s->release = nullptr; }

}  // namespace

py::object repeat_arrow_text(const py::object& dtype, const arrow_text& texts, const std::size_t* row_begin,
                             const std::uint32_t* rows, std::size_t n) {
  if (!texts.ok() || texts.offsets_kind() == 0) return py::none();
  return repeat_arrow_text(dtype, texts.offsets_kind(), texts.cells(), row_begin, rows, n);
}

py::object repeat_arrow_text(const py::object& dtype, char kind, const std::vector<packed::cell>& cells,
                             const std::size_t* row_begin, const std::uint32_t* rows, std::size_t n) {
  const text::repeated_size total = text::repeated_cells(cells, row_begin);
  constexpr auto kInt32Bytes = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // A view holds each long text of a row once; offsets hold each sample's.
  const std::size_t data_bytes = kind == 'v' ? text::view_data_bytes(cells) : total.bytes;
  if (kind != 'U' && data_bytes > kInt32Bytes) return py::none();

  auto built = std::make_unique<built_array>();
  const std::size_t width = kind == 'v' ? text::kViewBytes : kind == 'u' ? 4 : 8;
  built->offsets = core::allocate_big((kind == 'v' ? n : n + 1) * width);
  built->data = core::allocate_big(data_bytes + text::kTextSlack);
  built->data_size = static_cast<std::int64_t>(data_bytes);
  if (total.nulls != 0) {
    built->validity = core::allocate_big((n + 7) / 8);
    std::memset(built->validity, 0xFF, (n + 7) / 8);
  }
  auto* validity = static_cast<std::uint8_t*>(built->validity);
  without_gil([&](const core::stop_check& interrupt) {
    auto* data = static_cast<char*>(built->data);
    if (kind == 'v')
      text::repeat_views(cells, text::views_of_rows(cells, data), rows, n, static_cast<char*>(built->offsets), validity,
                         interrupt);
    else if (kind == 'u')
      text::repeat_cells(cells, rows, n, static_cast<std::int32_t*>(built->offsets), data, validity, interrupt);
    else
      text::repeat_cells(cells, rows, n, static_cast<std::int64_t*>(built->offsets), data, validity, interrupt);
  });
  built->buffers[0] = built->validity;
  built->buffers[1] = built->offsets;
  built->buffers[2] = built->data;
  built->buffers[3] = &built->data_size;

  ArrowArray array{};
  array.length = static_cast<std::int64_t>(n);
  array.null_count = static_cast<std::int64_t>(total.nulls);
  array.n_buffers = kind == 'v' ? 4 : 3;
  array.buffers = built->buffers;
  array.release = release_built;
  array.private_data = built.release();
  ArrowSchema schema{};
  schema.format = kind == 'v' ? "vu" : kind == 'u' ? "u" : "U";
  schema.name = "";
  schema.flags = ARROW_FLAG_NULLABLE;
  schema.release = release_static_schema;
  struct guard {
    ArrowArray& a;
    ArrowSchema& s;
    ~guard() {
      if (a.release != nullptr) a.release(&a);
      if (s.release != nullptr) s.release(&s);
    }
  } release_unless_imported{array, schema};

  const py::module_ pa = py::module_::import("pyarrow");
  const py::object imported = pa.attr("Array").attr("_import_from_c")(reinterpret_cast<std::uintptr_t>(&array),
                                                                      reinterpret_cast<std::uintptr_t>(&schema));
  const py::object chunked = pa.attr("chunked_array")(py::make_tuple(imported));
  const py::object array_type = dtype.attr("construct_array_type")();
  py::object result;
  try {
    result = array_type(chunked, py::arg("dtype") = dtype);
  } catch (py::error_already_set& e) {
    // pandas before 3 takes the dtype from the class alone.
    if (!e.matches(PyExc_TypeError)) throw;
    result = array_type(chunked);
  }
  if (!py::object(result.attr("dtype")).equal(dtype)) return py::none();
  return result;
}

void release_unused_arrow_memory() {
  const py::object modules = py::module_::import("sys").attr("modules");
  const py::object pa = modules.attr("get")("pyarrow");
  if (pa.is_none()) return;
  // A module that is not pyarrow's whole (a stand-in a caller put there,
  // pyarrow before 9 without the call) leaves its memory as it is.
  const py::object pool_of = attr_or(pa, "default_memory_pool", py::none());
  if (pool_of.is_none()) return;
  const py::object release = attr_or(pool_of(), "release_unused", py::none());
  if (!release.is_none()) release();
}

}  // namespace precuro::glue
