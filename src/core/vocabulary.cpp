#include "core/vocabulary.h"

#include <array>

namespace precuro::vocabulary {
namespace {

struct sampling_label {
  std::string_view label;
  sampling value;
};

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

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDisciplines{{
    {"形变", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=2"},
    {"电磁", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=3"},
    {"流体", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS WHERE SUBSTR(ITEMID,1,1)=4"},
    {"全部", "SELECT SUBSTR(ITEMID,1,3) FROM VUDIVO.QZ_DICT_STATIONITEMS"},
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

std::string empty_day(const sampling& s) {
  std::string text;
  if (s.samples_per_day == 0) return text;
  text.reserve(s.samples_per_day * 5 - 1);
  text += "NULL";
  for (std::size_t i = 1; i < s.samples_per_day; ++i) text += " NULL";
  return text;
}

std::optional<std::string_view> discipline_query(std::string_view methodname) noexcept {
  for (const auto& [label, sql] : kDisciplines)
    if (label == methodname) return sql;
  return std::nullopt;
}

}  // namespace precuro::vocabulary
