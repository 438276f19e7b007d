#include "fetch_common/request_mistakes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "fetch_common/frames.h"
#include "glue/interp.h"

namespace precuro::fetch_common {
namespace {

using glue::str_of;
using glue::truthy;
using glue::utf8_of;

// At most this many names are suggested.
constexpr std::size_t kSuggestions = 3;
// difflib's similarity a name part must reach to be suggested: one of two
// characters right ("郯成" for "郯城") is 0.5.
constexpr double kCutoff = 0.5;

using glue::shown;

// The identifiers and names of every entry of dictionary `d`, as two lists.
std::pair<py::list, py::list> catalogue(const fetch_module& module, const py::object& conn, sql::dictionary d) {
  py::object frame = read_sql(module, str_of(sql::dictionary_names(d)), conn);
  const py::object iloc = frame.attr("iloc");
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  return {iloc[py::make_tuple(all_rows, 0)].attr("tolist")(), iloc[py::make_tuple(all_rows, 1)].attr("tolist")()};
}

// The names closest to `value`: first the name of an entry whose identifier
// `value` is ("37005" for 郯城), then the names with a part as long as
// `value` that difflib finds close to it, best first.
std::vector<std::string> closest(const py::object& value, const py::list& ids, const py::list& names) {
  std::vector<std::string> out;
  auto add = [&out](const py::handle& name) {
    const std::string text = name.cast<std::string>();
    for (const std::string& known : out)
      if (known == text) return;
    if (out.size() < kSuggestions) out.push_back(text);
  };
  // An identifier given as text or as a number.
  if (PyUnicode_Check(value.ptr()) || (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))) {
    const py::str id(value);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (PyUnicode_Check(names[i].ptr()) && py::str(ids[i]).equal(id)) add(names[i]);
  }
  if (!PyUnicode_Check(value.ptr())) return out;
  const py::str part = py::reinterpret_borrow<py::str>(value);
  const std::size_t width = py::len(part);
  if (width == 0) return out;

  // Every part of a name as long as `value` (the whole name when shorter),
  // pointing to its name: a request names a part of a name.
  py::dict parts;
  for (py::handle name : names) {
    if (!PyUnicode_Check(name.ptr())) continue;
    const std::size_t length = py::len(name);
    if (length <= width) {
      if (!parts.contains(name)) parts[name] = name;
      continue;
    }
    for (std::size_t start = 0; start + width <= length; ++start) {
      py::object window = name[py::slice(static_cast<py::ssize_t>(start), static_cast<py::ssize_t>(start + width), 1)];
      if (!parts.contains(window)) parts[window] = name;
    }
  }
  if (parts.empty()) return out;
  const py::list keys(parts.attr("keys")());
  const py::object matches = py::module_::import("difflib").attr("get_close_matches")(
      part, keys, py::arg("n") = py::len(keys), py::arg("cutoff") = kCutoff);
  for (py::handle match : matches) add(parts[match]);
  return out;
}

// The package's UnknownName with its message and what it is about.
[[noreturn]] void raise_unknown(const fetch_module& module, const std::string& message, const char* argument,
                                const py::object& value, const std::vector<std::string>& suggestions) {
  std::string package(module.name());
  package = package.substr(0, package.rfind('.'));
  const py::object type = py::module_::import(package.c_str()).attr("UnknownName");
  py::object error = type(str_of(message));
  error.attr("argument") = py::str(argument);
  error.attr("value") = value;
  py::list names;
  for (const std::string& name : suggestions) names.append(str_of(name));
  error.attr("suggestions") = names;
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

void warn(const std::string& message) {
  // Level 1 from native code: the warning points at the caller's line.
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// The eight digits a whole number spells when they make a date's year,
// month and day ("20200101"), else nothing.
std::optional<std::string> digits_of(const py::object& number) {
  py::object whole;
  try {
    whole = py::int_(number);
  } catch (py::error_already_set&) {  // NaN, infinity
    return std::nullopt;
  }
  if (!whole.equal(number)) return std::nullopt;
  // A number beyond 64 bits spells no date either.
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  if (n == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  const long long month = n / 100 % 100, day = n % 100;
  if (n < 10000101 || n > 99991231 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return std::to_string(n);
}

std::string checked_day(const fetch_module& module, const char* argument, const py::object& value) {
  const py::object number = py::module_::import("numbers").attr("Number");
  if (!PyBool_Check(value.ptr()) && py::isinstance(value, number)) {
    const std::optional<std::string> digits = digits_of(value);
    const std::string message =
        hints::number_as_date(argument, shown(value), digits ? std::optional<std::string_view>(*digits) : std::nullopt);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
  }
  try {
    return day_text(module, value);
  } catch (py::error_already_set& e) {
    // pandas' own error, its class and text, followed by the argument and
    // the forms to write.
    if (e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
      glue::add_note(e.value(), py::str("{} {} is not a date pandas reads: write it as '20200131' or '2020-01-31'")
                                    .format(argument, shown(value)));
    throw;
  }
}

}  // namespace

const py::object& found_or_raise(const fetch_module& module, const py::object& conn, const py::object& found,
                                 sql::dictionary d, const char* argument, const py::object& value) {
  if (!truthy(found.attr("empty"))) return found;
  const auto [ids, names] = catalogue(module, conn, d);
  const std::vector<std::string> suggestions = closest(value, ids, names);
  std::string message = hints::unknown_name(argument, shown(value), d, suggestions);
  // An identifier where a name belongs (as another catalogue's users type
  // them): say whose it is.
  if (PyUnicode_Check(value.ptr()) || (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))) {
    const py::str id(value);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (PyUnicode_Check(names[i].ptr()) && py::str(ids[i]).equal(id)) {
        message += " (" + id.cast<std::string>() + " is the id of " + names[i].cast<std::string>() + "; " + argument +
                   " takes a part of a name)";
        break;
      }
  }
  raise_unknown(module, message, argument, value, suggestions);
}

namespace {

// An empty list of exact names names nothing.
void refuse_empty_list(const fetch_module& module, const char* argument, const py::object& names) {
  if (py::len(names) != 0) return;
  raise_unknown(module, hints::unknown_name(argument, shown(names), sql::dictionary::items, {"'全部' (all items)"}),
                argument, names, {});
}

// After the identifiers of a list of exact names (all of them str) were read
// into `found`: the names the catalogue does not hold, when fewer came back
// than the list has distinct names.
void check_names_found(const fetch_module& module, const py::object& conn, const py::object& names,
                       const py::object& found, sql::dictionary d, const char* argument) {
  // Distinct names in the caller's order.
  const py::list distinct(py::module_::import("builtins").attr("dict").attr("fromkeys")(names));
  if (py::len(found) >= distinct.size()) return;

  const auto [ids, known] = catalogue(module, conn, d);
  const py::set held(known);
  std::vector<std::string> missing, suggestions;
  for (py::handle name : distinct) {
    if (held.contains(name)) continue;
    missing.push_back(shown(name));
    for (std::string& s : closest(py::reinterpret_borrow<py::object>(name), ids, known))
      if (suggestions.size() < kSuggestions &&
          std::find(suggestions.begin(), suggestions.end(), s) == suggestions.end())
        suggestions.push_back(std::move(s));
  }
  if (missing.empty()) return;  // names the dictionary holds twice
  if (missing.size() == distinct.size())
    raise_unknown(module, hints::unknown_name(argument, shown(names), d, suggestions), argument, names, suggestions);
  warn(hints::names_left_out(argument, missing, distinct.size(), d, suggestions));
}

}  // namespace

py::object items_listed(const fetch_module& module, const py::object& conn, const py::object& names,
                        const std::vector<std::string>& quoted) {
  refuse_empty_list(module, "itemname", names);
  py::object found = read_lookup(module, py::str(sql::items_named(quoted)), conn);
  check_names_found(module, conn, names, found, sql::dictionary::items, "itemname");
  apply_case(found, module);
  return found;
}

void warn_items_outside_method(const fetch_module& module, const py::object& conn, const py::object& found,
                               const py::object& method_ids, const py::object& methodname, const char* argument) {
  std::set<std::string> searched;
  for (py::handle id : method_ids) searched.insert(py::str(id).cast<std::string>());
  std::vector<std::string> ids = column_text(found, column_name(module, "ITEMID").c_str());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> outside;
  for (const std::string& id : ids)
    if (searched.count(id.substr(0, 3)) == 0) outside.push_back(id);
  if (outside.empty()) return;

  auto names_of = [&](sql::dictionary d) {
    const auto [codes, names] = catalogue(module, conn, d);
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < codes.size(); ++i)
      out.emplace(py::str(codes[i]).cast<std::string>(), py::str(names[i]).cast<std::string>());
    return out;
  };
  const std::map<std::string, std::string> items = names_of(sql::dictionary::items);
  const std::map<std::string, std::string> methods = names_of(sql::dictionary::methods);
  auto name = [](const std::map<std::string, std::string>& names, const std::string& code) {
    const auto it = names.find(code);
    return it == names.end() ? std::string() : it->second;
  };
  std::vector<std::string> shown_items;
  for (const std::string& id : outside) {
    const std::string method = id.substr(0, 3);
    std::string entry = name(items, id);
    entry += (entry.empty() ? "(item " : " (item ") + id + ", method " + method;
    if (const std::string m = name(methods, method); !m.empty()) entry += " " + m;
    shown_items.push_back(entry + ")");
  }
  warn(hints::items_outside_method(argument, shown(methodname), shown_items, ids.size()));
}

std::vector<std::string> no_table_lines(const fetch_module& module, const py::object& conn,
                                        const py::object& methodname, const py::object& method_ids) {
  std::vector<std::string> lines{"no table name selected!"};
  if (py::len(method_ids) != 0) return lines;
  std::string label;
  if (utf8_of(methodname, label) && sql::discipline_query(label)) return lines;
  const auto [ids, names] = catalogue(module, conn, sql::dictionary::methods);
  // A name that does match a method whose tables are never searched ("417").
  if (PyUnicode_Check(methodname.ptr()))
    for (py::handle name : names)
      if (PyUnicode_Check(name.ptr()) && PyUnicode_Contains(name.ptr(), methodname.ptr()) == 1) {
        lines.push_back("methodname " + shown(methodname) + " names method 417 only, whose tables " +
                        std::string(module.name()) + " never searches; precuro.dualsource.fetching_data reads them");
        return lines;
      }
  lines.push_back(
      hints::unknown_name("methodname", shown(methodname), sql::dictionary::methods, closest(methodname, ids, names)));
  return lines;
}

std::pair<std::string, std::string> request_days(const fetch_module& module, const py::object& startdate,
                                                 const py::object& enddate) {
  std::pair<std::string, std::string> days{checked_day(module, "startdate", startdate),
                                           checked_day(module, "enddate", enddate)};
  if (days.first > days.second) warn(hints::reversed_range(days.first, days.second));
  return days;
}

}  // namespace precuro::fetch_common
