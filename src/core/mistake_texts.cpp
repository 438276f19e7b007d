/*
 * Builds the texts of the request-mistake messages declared in the header, each by appending
 * pieces to one std::string: the argument name, the value as shown, what was wrong, then a
 * suggestion or the accepted labels. Anonymous helpers join lists ("a, b or c"), choose wording
 * per dictionary or per label, dash eight-digit dates and count UTF-8 code points. shortened cuts
 * a long value at a character boundary, so a multibyte name is never split. Only the label checks
 * consult the vocabulary lookups; every other function works from the strings its caller passes
 * in.
 */
#include "core/mistake_texts.h"

#include "core/vocabulary.h"

namespace precuro::hints {
namespace {

// "a", "a or b", "a, b or c".
std::string either(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Separator before each name after the first: " or " before the last, ", " otherwise, so three
    // names give "a", ", b", " or c".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

std::string_view name_of(label l) { return l == label::data_type ? "data_type" : "base_type"; }

label other_than(label l) { return l == label::data_type ? label::base_type : label::data_type; }

bool is_label(label l, std::optional<std::string_view> text) {
  // A value that is not a str has no text and is never a label of either argument.
  if (!text) return false;
  return l == label::data_type ? vocabulary::sampling_for(*text).has_value()
                               : vocabulary::base_type_id(*text).has_value();
}

std::string labels_of(label l) {
  return joined(l == label::data_type ? vocabulary::sampling_labels() : vocabulary::base_type_labels());
}

// "did you mean ...?", or where the names are when none is close.
std::string suggestion(sql::dictionary d, const std::vector<std::string>& suggestions, bool several = false) {
  if (!suggestions.empty()) return "did you mean " + either(suggestions) + "?";
  std::string out = "no ";
  out += kind_of(d);
  out += several ? " name is close to them" : " name is close to it";
  // Method names get no pointer to timeseries_info; stations and items do.
  if (d != sql::dictionary::methods) out += " (timeseries_info(conn) lists them)";
  return out;
}

// "2020-01-10" of "20200110".
std::string dashed(std::string_view digits) {
  // Any length other than eight comes back unchanged, so such a date is quoted as given.
  if (digits.size() != 8) return std::string(digits);
  std::string out(digits.substr(0, 4));
  out += '-';
  out += digits.substr(4, 2);
  out += '-';
  out += digits.substr(6, 2);
  return out;
}

// The bytes of the first `n` characters of `utf8`.
std::size_t bytes_of_characters(std::string_view utf8, std::size_t n) {
  std::size_t at = 0;
  // Counts only lead bytes, skipping continuation bytes (10xxxxxx), and stops on the lead byte of
  // character n, so the prefix ends on a boundary. For "aé b" and n = 2: 'a' at 0 and 0xC3 at 1
  // are counted, 0xA9 at 2 is skipped, and the space at 3 breaks, giving 3. With n or fewer
  // characters the whole size comes back.
  for (std::size_t seen = 0; at < utf8.size(); ++at) {
    if ((static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (seen++ == n) break;
  }
  return at;
}

}  // namespace

std::size_t characters(std::string_view utf8) noexcept {
  // One per byte that is not a continuation byte, which is one per code point in valid UTF-8.
  std::size_t n = 0;
  for (const char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string shortened(std::string_view shown, bool quoted, std::size_t size, std::string_view unit) {
  if (characters(shown) <= kShownWhole) return std::string(shown);
  const std::size_t opening = quoted ? 1 : 0;
  // For a quoted text the opening quote is kept and the 40 characters are counted after it, not
  // including it.
  std::string out(shown.substr(0, opening + bytes_of_characters(shown.substr(opening), kShownKept)));
  out += "…";
  // The closing quote; shown has more than 100 characters here, so back() exists.
  if (quoted) out += shown.back();
  out += " (" + std::to_string(size) + " ";
  out += unit;
  out += ")";
  return out;
}

std::string_view kind_of(sql::dictionary d) {
  switch (d) {
    case sql::dictionary::methods: return "method";
    case sql::dictionary::stations: return "station";
    // items breaks to the return after the switch, which also answers any value outside the three.
    case sql::dictionary::items: break;
  }
  return "item";
}

std::string unknown_name(std::string_view argument, std::string_view shown, sql::dictionary d,
                         const std::vector<std::string>& suggestions) {
  std::string out(argument);
  out += ' ';
  out += shown;
  out += " matches no ";
  out += kind_of(d);
  out += "; ";
  out += suggestion(d, suggestions);
  return out;
}

std::string names_left_out(std::string_view argument, const std::vector<std::string>& shown_missing, std::size_t named,
                           sql::dictionary d, const std::vector<std::string>& suggestions) {
  const bool one = shown_missing.size() == 1;
  std::string out(argument);
  out += ": " + std::to_string(shown_missing.size()) + " of " + std::to_string(named) + " names ";
  out += one ? "matches no " : "match no ";
  out += kind_of(d);
  out += one ? " and is left out: " : " and are left out: ";
  std::string listed;
  for (std::size_t i = 0; i < shown_missing.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += shown_missing[i];
  }
  // The joined list is shortened as one unquoted text whose size is counted in names, not
  // characters.
  out += shortened(listed, false, shown_missing.size(), one ? "name" : "names");
  out += "; ";
  out += suggestion(d, suggestions, !one);
  return out;
}

std::string items_outside_method(std::string_view argument, std::string_view shown_methodname,
                                 const std::vector<std::string>& outside, std::size_t named) {
  const bool one = outside.size() == 1;
  std::string out(argument);
  out += ": " + std::to_string(outside.size()) + " of " + std::to_string(named) + " items ";
  out += one ? "is" : "are";
  out += " of no method methodname ";
  out += shown_methodname;
  out += one ? " names and is left out: " : " names and are left out: ";
  for (std::size_t i = 0; i < outside.size(); ++i) {
    if (i > 0) out += ", ";
    out += outside[i];
  }
  return out;
}

std::string label_mistake(label wrong, given value, given other) {
  const label right = other_than(wrong);
  std::string out;
  // Swapped only when each value is a label of the other argument; then which given is data_type
  // follows from which argument is wrong.
  if (is_label(right, value.text) && is_label(wrong, other.text)) {
    // Both arguments are labels, each of the other one.
    const given& data_type = wrong == label::data_type ? value : other;
    const given& base_type = wrong == label::data_type ? other : value;
    out = "data_type and base_type are swapped: data_type ";
    out += data_type.shown;
    out += " is a base_type label and base_type ";
    out += base_type.shown;
    out += " a data_type label; write data_type=";
    out += base_type.shown;
    out += ", base_type=";
    out += data_type.shown;
    return out;
  }
  out = name_of(wrong);
  out += ' ';
  out += value.shown;
  // A label of the other argument is named as such before the accepted labels are listed.
  if (is_label(right, value.text)) {
    out += " is a ";
    out += name_of(right);
    out += " label, not one of ";
  } else {
    out += " is not one of ";
  }
  out += labels_of(wrong);
  return out;
}

std::string did_you_mean(const std::vector<std::string>& suggestions) {
  // No suggestions give an empty text, so the caller can leave the line out.
  return suggestions.empty() ? std::string() : "did you mean " + either(suggestions) + "?";
}

std::string number_as_date(std::string_view argument, std::string_view shown, std::optional<std::string_view> digits) {
  std::string out(argument);
  out += ' ';
  out += shown;
  out += " is a number, which pandas would read as nanoseconds since 1970; write the date as text";
  if (digits) {
    out += ": '";
    out += *digits;
    out += "'";
  } else {
    out += ", such as '20200101'";
  }
  return out;
}

std::string reversed_range(std::string_view date_1, std::string_view date_2) {
  // Both dates pass through dashed, so only eight-digit texts gain dashes.
  return "startdate " + dashed(date_1) + " is after enddate " + dashed(date_2) +
         ": the range holds no day, so the result is empty";
}

}  // namespace precuro::hints
