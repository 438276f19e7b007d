/*
 * Maps the caller's labels to the codes used in table names and to sampling figures, by a linear
 * search over two constant tables, and lists those labels in table order. An unknown label gives
 * nothing, since comparison is by exact bytes. It also drops development tables by substring and
 * builds the placeholder text for a day without data.
 */
#include "core/vocabulary.h"

#include <array>
#include <utility>

namespace precuro::vocabulary {
namespace {

struct sampling_label {
  std::string_view label;
  sampling value;
};

// Two labels per sampling share one value, and seconds times samples_per_day is 86400 in every
// row: 1×86400, 60×1440, 3600×24, 86400×1.
constexpr std::array<sampling_label, 8> kSamplings{{
    {"秒钟值", {"02", 1, 86400}},
    {"秒值", {"02", 1, 86400}},
    {"分钟值", {"01", 60, 1440}},
    {"分值", {"01", 60, 1440}},
    {"小时值", {"60", 3600, 24}},
    {"整点值", {"60", 3600, 24}},
    {"日均值", {"90", 86400, 1}},
    {"日值", {"90", 86400, 1}},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kBaseTypes{{
    {"原始库", "DYS"},
    {"预处理库", "DYU"},
    {"产品库", "CP"},
}};

}  // namespace

std::optional<sampling> sampling_for(std::string_view data_type) noexcept {
  for (const auto& s : kSamplings)
    if (s.label == data_type) return s.value;
  return std::nullopt;
}

std::optional<std::string_view> base_type_id(std::string_view base_type) noexcept {
  for (const auto& [label, id] : kBaseTypes)
    if (label == base_type) return id;
  return std::nullopt;
}

std::vector<std::string_view> sampling_labels() {
  std::vector<std::string_view> labels;
  for (const auto& s : kSamplings) labels.push_back(s.label);
  return labels;
}

std::vector<std::string_view> base_type_labels() {
  std::vector<std::string_view> labels;
  for (const auto& [label, id] : kBaseTypes) labels.push_back(label);
  return labels;
}

bool is_development_table(std::string_view table_name) noexcept {
  return table_name.find("_DEV_") != std::string_view::npos;
}

// Taken by value so that kept names are moved out rather than copied.
std::vector<std::string> without_development_tables(std::vector<std::string> table_names) {
  std::vector<std::string> kept;
  for (std::string& name : table_names)
    if (!is_development_table(name)) kept.push_back(std::move(name));
  return kept;
}

std::string empty_day(const sampling& s) {
  std::string text;
  // Without this check, 0*5-1 would wrap around as a size_t in the reserve below.
  if (s.samples_per_day == 0) return text;
  // n words of four letters with n-1 spaces between them make 5n-1 characters; hourly, 24 samples
  // give 119.
  text.reserve(s.samples_per_day * 5 - 1);
  text += "NULL";
  for (std::size_t i = 1; i < s.samples_per_day; ++i) text += " NULL";
  return text;
}

}  // namespace precuro::vocabulary
