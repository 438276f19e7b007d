/*
 * Builds pyarrow record batches through the Arrow C data interface from buffers this code
 * allocates. Each ArrowArray and ArrowSchema keeps its memory in a heap record reached through
 * private_data, and its release callback frees that record. The add_* methods turn a column's
 * buffers into an array and a schema held by a batch_column. record_batch then moves all of them
 * into the children of one struct array and schema, which pyarrow imports, so the parent's release
 * frees every column.
 */
#include "glue/arrow_batch.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "glue/arrow_c.h"

namespace precuro::glue {
namespace {

// What an array built here owns: its buffers, and the arrays of its
// children and dictionary, each released by its own callback (a consumer
// may move a child out and release it apart), the rest by the parent's.
struct owned_array {
  std::vector<big_buffer<char>> memory;
  // The array's buffers field points into this vector, so any push_back after array_of must be
  // followed by setting that field again.
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  // The array's children field points here; these pointers are taken only once children is
  // complete, because a later push_back could move it.
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<ArrowArray> dictionary;
};

void release_array(ArrowArray* a) {
  auto* owned = static_cast<owned_array*>(a->private_data);
  // A child or dictionary whose release is already null was moved out by a consumer and is
  // skipped. Setting release to null at the end marks this array as released.
  for (ArrowArray& child : owned->children)
    if (child.release != nullptr) child.release(&child);
  if (owned->dictionary && owned->dictionary->release != nullptr) owned->dictionary->release(owned->dictionary.get());
  delete owned;
  a->release = nullptr;
}

struct owned_schema {
  std::string format, name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<ArrowSchema> dictionary;
};

void release_schema(ArrowSchema* s) {
  auto* owned = static_cast<owned_schema*>(s->private_data);
  for (ArrowSchema& child : owned->children)
    if (child.release != nullptr) child.release(&child);
  if (owned->dictionary && owned->dictionary->release != nullptr) owned->dictionary->release(owned->dictionary.get());
  delete owned;
  s->release = nullptr;
}

// An array of `length` over the buffers `memory` (null entries for absent
// ones), owned by the array from here on.
ArrowArray array_of(std::int64_t length, std::int64_t null_count, std::vector<big_buffer<char>> memory) {
  auto owned = std::make_unique<owned_array>();
  owned->memory = std::move(memory);
  for (const big_buffer<char>& b : owned->memory) owned->buffers.push_back(b.get());
  ArrowArray a{};
  a.length = length;
  a.null_count = null_count;
  a.n_buffers = static_cast<std::int64_t>(owned->buffers.size());
  a.buffers = owned->buffers.data();
  a.release = release_array;
  a.private_data = owned.release();
  return a;
}

ArrowSchema schema_of(std::string format, const char* name) {
  auto owned = std::make_unique<owned_schema>();
  owned->format = std::move(format);
  owned->name = name;
  ArrowSchema s{};
  s.format = owned->format.c_str();
  s.name = owned->name.c_str();
  s.flags = ARROW_FLAG_NULLABLE;
  s.release = release_schema;
  s.private_data = owned.release();
  return s;
}

template <typename T>
big_buffer<char> bytes_of(big_buffer<T> typed) {
  // Moves the typed allocation into a char buffer, so buffers of every element type can share one
  // memory vector.
  return big_buffer<char>(reinterpret_cast<char*>(typed.release()));
}

// A validity bitmap of `rows` bits, bit j set where valid(j).
template <typename Valid>
big_buffer<char> validity_of(std::size_t rows, const Valid& valid) {
  // One bit per row, least significant bit first. For 10 rows this takes (10 + 7) / 8 = 2 bytes,
  // and row 9 is bit 1 of byte 1. Zeroing first leaves every row null that is not found valid.
  big_buffer<char> bits = big_buffer_of<char>((rows + 7) / 8);
  std::memset(bits.get(), 0, (rows + 7) / 8);
  auto* out = reinterpret_cast<std::uint8_t*>(bits.get());
  for (std::size_t j = 0; j < rows; ++j)
    if (valid(j)) out[j >> 3] = static_cast<std::uint8_t>(out[j >> 3] | (1U << (j & 7)));
  return bits;
}

// A string array of the texts: offsets and data of their UTF-8 bytes.
ArrowArray string_array(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  // The total must fit the int32 offsets of a string array, and this is checked before anything is
  // allocated.
  if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("the texts of a dictionary pass 2 GiB");
  // There is one offset more than there are texts: {"ab", "c"} gives offsets 0, 2, 3 over the data
  // "abc".
  auto offsets = big_buffer_of<std::int32_t>(texts.size() + 1);
  auto data = big_buffer_of<char>(bytes);
  std::int32_t at = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    offsets[i] = at;
    std::memcpy(data.get() + at, texts[i].data(), texts[i].size());
    at += static_cast<std::int32_t>(texts[i].size());
  }
  offsets[texts.size()] = at;
  std::vector<big_buffer<char>> memory;
  // There is no validity buffer, because dictionary texts are not null here, so the null count is
  // 0.
  memory.emplace_back();
  memory.push_back(bytes_of(std::move(offsets)));
  memory.push_back(std::move(data));
  return array_of(static_cast<std::int64_t>(texts.size()), 0, std::move(memory));
}

}  // namespace

// An array and its schema, each released by its own callback until handed over.
struct batch_column {
  ArrowArray array{};
  ArrowSchema schema{};
  batch_column(ArrowArray a, ArrowSchema s) : array(a), schema(s) {}
  // Releases only what has not been handed over; a member that was handed over has its release set
  // to null.
  ~batch_column() {
    if (array.release != nullptr) array.release(&array);
    if (schema.release != nullptr) schema.release(&schema);
  }
  batch_column(const batch_column&) = delete;
  batch_column& operator=(const batch_column&) = delete;
};

batch_columns::batch_columns(std::size_t rows) : rows_(rows) {}
batch_columns::~batch_columns() = default;

void batch_columns::add_dictionary(const char* name, const std::vector<std::string>& dictionary,
                                   big_buffer<std::int32_t> indices, bool may_be_null) {
  big_buffer<char> validity;
  std::int64_t nulls = 0;
  if (may_be_null) {
    // Negative indices are counted only on request. If none are found, no bitmap is built and the
    // null count stays 0.
    for (std::size_t j = 0; j < rows_; ++j) nulls += indices[j] < 0;
    if (nulls != 0) {
      validity = validity_of(rows_, [&](std::size_t j) { return indices[j] >= 0; });
      for (std::size_t j = 0; j < rows_; ++j)
        if (indices[j] < 0) indices[j] = 0;  // a null's index names no text, but must be a valid one
    }
  }
  ArrowArray texts = string_array(dictionary);
  std::vector<big_buffer<char>> memory;
  memory.push_back(std::move(validity));
  memory.push_back(bytes_of(std::move(indices)));
  ArrowArray array = array_of(static_cast<std::int64_t>(rows_), nulls, std::move(memory));
  auto* owned = static_cast<owned_array*>(array.private_data);
  // Stored in the index array's own record, so release_array frees the dictionary together with
  // the indices.
  owned->dictionary = std::make_unique<ArrowArray>(texts);
  array.dictionary = owned->dictionary.get();
  // Format "i" marks int32 indices, and the dictionary schema's "u" marks utf8 texts.
  ArrowSchema schema = schema_of("i", name);
  auto* described = static_cast<owned_schema*>(schema.private_data);
  described->dictionary = std::make_unique<ArrowSchema>(schema_of("u", ""));
  schema.dictionary = described->dictionary.get();
  columns_.push_back(std::make_unique<batch_column>(array, schema));
}

void batch_columns::add_float32(const char* name, big_buffer<float> values) {
  std::vector<big_buffer<char>> memory;
  memory.emplace_back();
  memory.push_back(bytes_of(std::move(values)));
  columns_.push_back(std::make_unique<batch_column>(array_of(static_cast<std::int64_t>(rows_), 0, std::move(memory)),
                                                    schema_of("f", name)));
}

void batch_columns::add_timestamp_ns(const char* name, big_buffer<std::int64_t> times, bool may_hold_nat) {
  constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
  std::vector<big_buffer<char>> memory;
  std::int64_t nulls = 0;
  if (may_hold_nat)
    for (std::size_t j = 0; j < rows_; ++j) nulls += times[j] == kNaT;
  memory.push_back(nulls != 0 ? validity_of(rows_, [&](std::size_t j) { return times[j] != kNaT; })
                              : big_buffer<char>());
  memory.push_back(bytes_of(std::move(times)));
  columns_.push_back(std::make_unique<batch_column>(
      array_of(static_cast<std::int64_t>(rows_), nulls, std::move(memory)), schema_of("tsn:", name)));
}

py::object batch_columns::record_batch() {
  const py::module_ pa = py::module_::import("pyarrow");
  // The batch is a struct array whose children are the columns.
  ArrowArray array = array_of(static_cast<std::int64_t>(rows_), 0, {});
  ArrowSchema schema = schema_of("+s", "");
  auto* owned = static_cast<owned_array*>(array.private_data);
  auto* described = static_cast<owned_schema*>(schema.private_data);
  owned->buffers.push_back(nullptr);  // a struct array's one buffer: validity, none
  // The push_back may reallocate the vector, so the buffers pointer set by array_of is set again.
  array.n_buffers = 1;
  array.buffers = owned->buffers.data();
  owned->children.reserve(columns_.size());
  described->children.reserve(columns_.size());
  // Each column is copied into the parent, and its own release fields are nulled, so the parent's
  // release callbacks become the only ones that free it.
  for (const std::unique_ptr<batch_column>& c : columns_) {
    owned->children.push_back(c->array);
    c->array.release = nullptr;
    described->children.push_back(c->schema);
    c->schema.release = nullptr;
  }
  columns_.clear();
  // The pointers are taken only now, after the last push_back, so they address the children's
  // final storage.
  for (ArrowArray& child : owned->children) owned->child_pointers.push_back(&child);
  for (ArrowSchema& child : described->children) described->child_pointers.push_back(&child);
  array.n_children = static_cast<std::int64_t>(owned->children.size());
  array.children = owned->child_pointers.data();
  schema.n_children = static_cast<std::int64_t>(described->children.size());
  schema.children = described->child_pointers.data();
  batch_column whole(array, schema);  // released here unless pyarrow took it
  // A successful import leaves whole's release fields null, so its destructor frees nothing. If
  // pyarrow raises, the destructor releases the entire batch.
  return pa.attr("RecordBatch")
      .attr("_import_from_c")(reinterpret_cast<std::uintptr_t>(&whole.array),
                              reinterpret_cast<std::uintptr_t>(&whole.schema));
}

}  // namespace precuro::glue
