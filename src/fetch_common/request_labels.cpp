#include "fetch_common/request_labels.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mistake_texts.h"
#include "core/vocabulary.h"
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

bool is_label(hints::label l, std::string_view text) {
  return l == hints::label::data_type ? vocabulary::sampling_for(text).has_value()
                                      : vocabulary::base_type_id(text).has_value();
}

// The labels of `wrong` close to `text`, best first (difflib's measure, as
// for names): what the caller most likely meant.
std::vector<std::string> close_labels(hints::label wrong, const std::string& text) {
  py::list labels;
  for (std::string_view label :
       wrong == hints::label::data_type ? vocabulary::sampling_labels() : vocabulary::base_type_labels())
    labels.append(glue::str_of(label));
  const py::object matches = py::module_::import("difflib").attr("get_close_matches")(
      glue::str_of(text), labels, py::arg("n") = 3, py::arg("cutoff") = 0.6);
  std::vector<std::string> out;
  for (py::handle match : matches) out.push_back(match.cast<std::string>());
  return out;
}

// "no database type selected!" and the line naming the argument `wrong`,
// the value given and the labels it takes, or the two labels swapped; then
// the close labels, where there are some.
[[noreturn]] void refuse(hints::label wrong, const char* argument, const py::object& value, const py::object& other) {
  std::string value_shown, value_text, other_shown, other_text;
  const hints::given v = given_of(value, value_shown, value_text);
  const hints::given o = given_of(other, other_shown, other_text);
  std::vector<std::string> lines{"no database type selected!", hints::label_mistake(wrong, v, o)};
  std::vector<std::string> suggestions;
  const hints::label right = wrong == hints::label::data_type ? hints::label::base_type : hints::label::data_type;
  if (v.text && o.text && is_label(right, *v.text) && is_label(wrong, *o.text)) {
    suggestions.push_back(other_text);  // swapped: the line says what to write
  } else if (v.text && !is_label(right, *v.text)) {
    suggestions = close_labels(wrong, value_text);
    if (!suggestions.empty()) lines.push_back(hints::did_you_mean(suggestions));
  }
  throw refusal(std::move(lines), argument, true, value, std::move(suggestions));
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

bool is_all(const py::handle& value) {
  std::string text;
  return glue::utf8_of(value, text) && text == vocabulary::kAll;
}

}  // namespace precuro::fetch_common
