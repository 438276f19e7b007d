#include "glue/request_labels.h"

#include <optional>
#include <string>

#include "glue/frames.h"
#include "glue/interp.h"
#include "glue/messages.h"

namespace precuro::glue {
namespace {

// The code `lookup` gives the text of `label`, or the message and the exit.
template <typename Lookup>
auto known_or_exit(const char* module, const py::object& label, Lookup lookup) {
  std::string text;
  decltype(lookup(text)) found;
  if (utf8_of(label, text)) found = lookup(text);
  if (!found) {
    precuro::glue::say("no database type selected!");
    request_exit(module, 1);
  }
  return *found;
}

}  // namespace

vocabulary::sampling sampling_or_exit(const char* module, const py::object& data_type) {
  return known_or_exit(module, data_type, vocabulary::sampling_for);
}

std::string_view base_type_or_exit(const char* module, const py::object& base_type) {
  return known_or_exit(module, base_type, vocabulary::base_type_id);
}

}  // namespace precuro::glue
