// What a request got wrong, said in words: the texts of the messages that
// name the argument, the value given and what would have been understood.
//
// Values reach these functions already shown the way the interpreter shows
// them ("'郯成'", "['水 温', 'x']", "None"), so a message quotes exactly what
// the caller typed. Nothing here reads a dictionary; the callers pass the
// suggestions they found. All functions allocate the returned text and throw
// only std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql_text.h"

namespace precuro::hints {

// How much of a caller's value a message quotes: the whole of a value shown
// in at most kShownWhole characters; of a longer one, its first kShownKept
// and its size, so that a name of a million characters is not written out.
inline constexpr std::size_t kShownWhole = 100;
inline constexpr std::size_t kShownKept = 40;

// The characters (UTF-8 code points) of `utf8`.
std::size_t characters(std::string_view utf8) noexcept;

// `shown` (a value as the interpreter shows it) as a message quotes it:
// whole when it has at most kShownWhole characters; else its first
// kShownKept characters (after the opening quote of a `quoted` text, whose
// closing quote follows), "…" and the value's size in `unit`s:
// "'xxxxxxxx…' (1000000 characters)", "['a', 'b', …] (5000 items)".
std::string shortened(std::string_view shown, bool quoted, std::size_t size, std::string_view unit);

// "station", "item", "method".
std::string_view kind_of(sql::dictionary d);

// A name (or every name of a list) that matches nothing in dictionary `d`:
// "stationname '郯成' matches no station; did you mean 郯城?". Without
// suggestions the message says that no name is close, and for stations and
// items where the names are listed.
std::string unknown_name(std::string_view argument, std::string_view shown, sql::dictionary d,
                         const std::vector<std::string>& suggestions);

// Some names of a list match nothing and are left out:
// "itemname: 1 of 2 names matches no item and is left out: '水 温'; did you mean 水温?".
// A list of them longer than kShownWhole characters is shortened.
std::string names_left_out(std::string_view argument, const std::vector<std::string>& shown_missing, std::size_t named,
                           sql::dictionary d, const std::vector<std::string>& suggestions);

// Items a list named that are of none of the methods searched, so that no
// table read holds them: "itemname: 1 of 2 items is of no method
// methodname '水位' names and is left out: 水温 (item 4121, method 412 水温)".
// Each entry of `outside` is one item already written as in the parentheses.
std::string items_outside_method(std::string_view argument, std::string_view shown_methodname,
                                 const std::vector<std::string>& outside, std::size_t named);

// The two label arguments of an observation request.
enum class label { data_type, base_type };

// One label argument as given: as shown, and its text when it is a str.
struct given {
  std::string_view shown;
  std::optional<std::string_view> text;
};

// The line that follows "no database type selected!" when `value` is not a
// label of `wrong`: the accepted labels ("data_type '分钟' is not one of 秒钟值,
// 秒值, ..."), a label of the other argument given in its place, or both
// arguments swapped ("data_type and base_type are swapped: ...").
std::string label_mistake(label wrong, given value, given other);

// The line that follows a label mistake when known labels are close to the
// value: "did you mean 分钟值?", "did you mean 分钟值 or 分值?". Empty
// suggestions give an empty text.
std::string did_you_mean(const std::vector<std::string>& suggestions);

// A date given as a number: "startdate 20200101 is a number, ...; write the
// date as text: '20200101'". `digits` is the eight-digit text the number
// spells, when it spells one; otherwise the message shows an example.
std::string number_as_date(std::string_view argument, std::string_view shown, std::optional<std::string_view> digits);

// A start after the end, both as eight digits: "startdate 2020-01-10 is
// after enddate 2020-01-01: ...".
std::string reversed_range(std::string_view date_1, std::string_view date_2);

}  // namespace precuro::hints
