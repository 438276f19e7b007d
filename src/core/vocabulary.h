// The request vocabulary of the observation network: the labels callers use
// and the codes the database uses in table names.
//
// Labels are compared by exact text (UTF-8 bytes). Nothing here allocates
// except empty_day, which builds the text of a day without data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace precuro::vocabulary {

// "全部": all methods, stations or items.
inline constexpr std::string_view kAll = "全部";

struct sampling {
  std::string_view rate_id;   // code in the table names; "60" is hourly, "01" minute
  int seconds;                // sampling interval
  std::size_t samples_per_day;
};

// "秒钟值"/"秒值", "分钟值"/"分值", "小时值"/"整点值", "日均值"/"日值", in that order.
std::optional<sampling> sampling_for(std::string_view data_type) noexcept;

// "原始库" -> "DYS", "预处理库" -> "DYU", "产品库" -> "CP".
std::optional<std::string_view> base_type_id(std::string_view base_type) noexcept;

// Code of the event-log tables.
inline constexpr std::string_view kEventLogId = "DLG";

// The text stored for a day without data, "NULLALL", and what it stands for:
// one "NULL" per sample, separated by single spaces.
inline constexpr std::string_view kEmptyDayWord = "NULLALL";
std::string empty_day(const sampling& s);

// `text` with every "NULLALL" replaced by `empty_day_text`, wherever it
// stands (a longer text keeps the rest); nothing when `text` holds none, so
// that the caller can keep its own copy of the many cells that need no change.
std::optional<std::string> expand_empty_days(std::string_view text, std::string_view empty_day_text);

// Method codes of a discipline: the query of "形变", "电磁", "流体" or "全部",
// or nothing for any other text (a part of a method name).
std::optional<std::string_view> discipline_query(std::string_view methodname) noexcept;

}  // namespace precuro::vocabulary
