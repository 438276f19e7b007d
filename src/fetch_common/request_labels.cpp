#include "fetch_common/request_labels.h"

#include <optional>
#include <string>

#include "fetch_common/refusal.h"
#include "fetch_common/request_hints.h"
#include "glue/interp.h"

namespace precuro::fetch_common {
namespace {

using glue::utf8_of;

// The code `lookup` gives the text of `label`, or the refusal.
template <typename Lookup>
auto known_or_refuse(const py::object& label, Lookup lookup, hints::label kind, const char* argument,
                     const py::object& other) {
  std::string text;
  decltype(lookup(text)) found;
  if (utf8_of(label, text)) found = lookup(text);
  if (!found) throw refusal({"no database type selected!", label_mistake_line(kind, label, other)}, argument, true);
  return *found;
}

}  // namespace

vocabulary::sampling sampling_or_refuse(const py::object& data_type, const py::object& base_type) {
  return known_or_refuse(data_type, vocabulary::sampling_for, hints::label::data_type, "data_type", base_type);
}

std::string_view base_type_or_refuse(const py::object& base_type, const py::object& data_type) {
  return known_or_refuse(base_type, vocabulary::base_type_id, hints::label::base_type, "base_type", data_type);
}

bool is_all(const py::handle& value) {
  std::string text;
  return utf8_of(value, text) && text == vocabulary::kAll;
}

}  // namespace precuro::fetch_common
