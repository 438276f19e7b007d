#include "fetch_common/request_labels.h"

#include <optional>
#include <string>

#include "core/request_hints.h"
#include "fetch_common/refusal.h"
#include "glue/interp.h"

namespace precuro::fetch_common {
namespace {

// A label as the mistake line shows it: its repr, and its text when it is one.
hints::given given_of(const py::object& value, std::string& shown, std::string& text) {
  shown = glue::shown(value);
  if (glue::utf8_of(value, text)) return {shown, std::string_view(text)};
  return {shown, std::nullopt};
}

// "no database type selected!" and the line naming the argument `wrong`,
// the value given and the labels it takes, or the two labels swapped.
[[noreturn]] void refuse(hints::label wrong, const char* argument, const py::object& value, const py::object& other) {
  std::string value_shown, value_text, other_shown, other_text;
  const hints::given v = given_of(value, value_shown, value_text);
  const hints::given o = given_of(other, other_shown, other_text);
  throw refusal({"no database type selected!", hints::label_mistake(wrong, v, o)}, argument, true);
}

}  // namespace

request_labels labels_or_refuse(const py::object& data_type, const py::object& base_type) {
  std::string text;
  std::optional<vocabulary::sampling> sampling;
  if (glue::utf8_of(data_type, text)) sampling = vocabulary::sampling_for(text);
  if (!sampling) refuse(hints::label::data_type, "data_type", data_type, base_type);
  std::optional<std::string_view> base_type_id;
  if (glue::utf8_of(base_type, text)) base_type_id = vocabulary::base_type_id(text);
  if (!base_type_id) refuse(hints::label::base_type, "base_type", base_type, data_type);
  return {*sampling, *base_type_id};
}

}  // namespace precuro::fetch_common
