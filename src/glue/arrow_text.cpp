#include "glue/arrow_text.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/big_buffer.h"
#include "core/repeat_text.h"
#include "glue/interp.h"

// The structures of the Arrow C data interface, whose layout the Arrow
// project fixes for good; defined here so that no Arrow header is needed.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_NULLABLE 2
extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
}
#endif

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
extern "C" {
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
}
#endif

namespace precuro::glue {

struct arrow_chunks {
  std::vector<ArrowArray> arrays;
  ~arrow_chunks() {
    for (ArrowArray& a : arrays)
      if (a.release != nullptr) a.release(&a);
  }
};

namespace {

// The Arrow formats read here: string and large_string, whose offsets are
// 32 and 64 bits wide. pandas holds no string_view column (its ArrowDtype
// refuses the type); any other format takes the caller's general path.
char text_kind(const char* format) {
  if (format == nullptr) return 0;
  if (std::strcmp(format, "u") == 0) return 'u';
  if (std::strcmp(format, "U") == 0) return 'U';
  return 0;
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

bool is_valid(const ArrowArray& a, std::int64_t i) {
  if (a.null_count == 0 || a.buffers[0] == nullptr) return true;
  const auto* bits = static_cast<const std::uint8_t*>(a.buffers[0]);
  const std::int64_t at = a.offset + i;
  return ((bits[at >> 3] >> (at & 7)) & 1) != 0;
}

void append_cells(const ArrowArray& a, char kind, std::vector<packed::cell>& cells) {
  // An array of empty texts may come without data; its cells are still text.
  const auto* data = a.buffers[2] != nullptr ? static_cast<const char*>(a.buffers[2]) : "";
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (!is_valid(a, i)) {
      cells.push_back({nullptr, 0});
      continue;
    }
    const std::int64_t at = a.offset + i;
    if (kind == 'u') {
      const auto* offsets = static_cast<const std::int32_t*>(a.buffers[1]);
      cells.push_back({data + offsets[at], static_cast<std::size_t>(offsets[at + 1] - offsets[at])});
    } else {
      const auto* offsets = static_cast<const std::int64_t*>(a.buffers[1]);
      cells.push_back({data + offsets[at], static_cast<std::size_t>(offsets[at + 1] - offsets[at])});
    }
  }
}

// The chunked array behind a pandas text column with Arrow storage, or None.
py::object arrow_storage(const py::object& column) {
  py::object dtype = column.attr("dtype");
  const std::string type_name = py::str(py::type::of(dtype).attr("__name__")).cast<std::string>();
  if (type_name != "StringDtype" && type_name != "ArrowDtype") return py::none();
  const py::object storage = py::getattr(dtype, "storage", py::none());
  if (!storage.equal(py::str("pyarrow")) && !storage.equal(py::str("pyarrow_numpy"))) return py::none();
  py::object array = column.attr("array");
  if (!py::hasattr(array, "__arrow_array__")) return py::none();
  return array.attr("__arrow_array__")();
}

}  // namespace

arrow_text::arrow_text() = default;
arrow_text::~arrow_text() = default;
arrow_text::arrow_text(arrow_text&&) noexcept = default;
arrow_text& arrow_text::operator=(arrow_text&&) noexcept = default;

arrow_text arrow_text::of(const py::object& column) {
  arrow_text out;
  const py::object chunked = arrow_storage(column);
  if (chunked.is_none()) return out;
  // pyarrow before 14 exports no stream; such columns take the general path.
  if (!py::hasattr(chunked, "__arrow_c_stream__")) return out;
  // The stream is moved out of its capsule, which then releases nothing.
  const py::object capsule = chunked.attr("__arrow_c_stream__")();
  auto* exported = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
  if (exported == nullptr) throw py::error_already_set();
  stream_holder s;
  s.stream = *exported;
  exported->release = nullptr;
  schema_holder schema;
  if (const int code = s.stream.get_schema(&s.stream, &schema.schema)) s.fail(code);
  const char kind = text_kind(schema.schema.format);
  if (kind == 0) return out;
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
  std::size_t rows = 0;
  for (const ArrowArray& a : chunks->arrays) rows += static_cast<std::size_t>(a.length);
  out.cells_.reserve(rows);
  for (const ArrowArray& a : chunks->arrays) append_cells(a, kind, out.cells_);
  out.kind_ = kind;
  out.chunks_ = std::move(chunks);
  return out;
}

namespace {

// The buffers of an array built here, freed by its release callback, which
// whoever imported the array calls (from any thread, with or without the GIL).
struct built_array {
  void* validity = nullptr;
  void* offsets = nullptr;
  void* data = nullptr;
  const void* buffers[3] = {nullptr, nullptr, nullptr};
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
  const char kind = texts.offsets_kind();
  if (!texts.ok()) return py::none();
  const std::vector<packed::cell>& cells = texts.cells();
  const text::repeated_size total = text::repeated_cells(cells, row_begin);
  if (kind == 'u' && total.bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return py::none();

  auto built = std::make_unique<built_array>();
  const std::size_t width = kind == 'u' ? 4 : 8;
  built->offsets = core::allocate_big((n + 1) * width);
  built->data = core::allocate_big(total.bytes + text::kTextSlack);
  if (total.nulls != 0) {
    built->validity = core::allocate_big((n + 7) / 8);
    std::memset(built->validity, 0xFF, (n + 7) / 8);
  }
  auto* validity = static_cast<std::uint8_t*>(built->validity);
  without_gil([&](const core::stop_check& interrupt) {
    if (kind == 'u')
      text::repeat_cells(cells, rows, n, static_cast<std::int32_t*>(built->offsets), static_cast<char*>(built->data),
                         validity, interrupt);
    else
      text::repeat_cells(cells, rows, n, static_cast<std::int64_t*>(built->offsets), static_cast<char*>(built->data),
                         validity, interrupt);
  });
  built->buffers[0] = built->validity;
  built->buffers[1] = built->offsets;
  built->buffers[2] = built->data;

  ArrowArray array{};
  array.length = static_cast<std::int64_t>(n);
  array.null_count = static_cast<std::int64_t>(total.nulls);
  array.n_buffers = 3;
  array.buffers = built->buffers;
  array.release = release_built;
  array.private_data = built.release();
  ArrowSchema schema{};
  schema.format = kind == 'u' ? "u" : "U";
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
  const py::object pool_of = py::getattr(pa, "default_memory_pool", py::none());
  if (pool_of.is_none()) return;
  const py::object release = py::getattr(pool_of(), "release_unused", py::none());
  if (!release.is_none()) release();
}

}  // namespace precuro::glue
