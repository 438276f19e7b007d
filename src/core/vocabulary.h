// The request vocabulary of the observation network: the labels callers use
// and the codes the database uses in table names.
//
// Labels are compared by exact text (UTF-8 bytes). Nothing here allocates
// except empty_day, which builds the text of a day without data,
// without_development_tables and the label lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace precuro::vocabulary {

// "全部": all methods, stations or items.
inline constexpr std::string_view kAll = "全部";

struct sampling {
  std::string_view rate_id;  // code in the table names; "60" is hourly, "01" minute
  int seconds;               // sampling interval
  std::size_t samples_per_day;
};

// "秒钟值"/"秒值", "分钟值"/"分值", "小时值"/"整点值", "日均值"/"日值", in that order.
std::optional<sampling> sampling_for(std::string_view data_type) noexcept;

// "原始库" -> "DYS", "预处理库" -> "DYU", "产品库" -> "CP".
std::optional<std::string_view> base_type_id(std::string_view base_type) noexcept;

// The labels of data_type and of base_type, in the order they are tested.
std::vector<std::string_view> sampling_labels();
std::vector<std::string_view> base_type_labels();

// Code of the event-log tables.
inline constexpr std::string_view kEventLogId = "DLG";

// True for a table name that carries "_DEV_" anywhere, in that case: the
// mark of the tables a table search leaves out.
bool is_development_table(std::string_view table_name) noexcept;

// `table_names` without the development tables, in the order given.
std::vector<std::string> without_development_tables(std::vector<std::string> table_names);

// The text stored for a day without data, "NULLALL", and what it stands for:
// one "NULL" per sample, separated by single spaces. The word is replaced
// wherever it stands in a text (text::replace_all), so a longer text keeps
// the rest.
inline constexpr std::string_view kEmptyDayWord = "NULLALL";
std::string empty_day(const sampling& s);

}  // namespace precuro::vocabulary
