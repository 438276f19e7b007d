/*
 * Turns a finished fetch's plan, notes and result frame into explanatory lines. result_hints
 * checks the 417 note and, when no item was named, compares the method codes in each table name
 * with the methods searched. Only when the frame is empty does it call empty_result_lines. That
 * function reads the station catalogue and the station-item series through rows_of and says, for
 * each named station, why nothing came back.
 */
#include "fetch_common/result_hints.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "core/sql_text.h"
#include "fetch_common/frames.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

namespace {

namespace hinted {

std::set<std::string> texts_of(const py::handle& values) {
  std::set<std::string> out;
  for (py::handle value : values) out.insert(py::str(value).cast<std::string>());
  return out;
}

// The method codes in a data table's name: "QZ_411_412_DYU_60" holds 411 and 412.
std::vector<std::string> methods_in(const std::string& table) {
  std::vector<std::string> out;
  // The text before the first underscore is never a candidate. Each part runs from one '_' to the
  // next or to the end, so "QZ_411_412_DYU_60" gives "411", "412", "DYU" and "60", and only the
  // three-digit ones are kept.
  std::size_t at = table.find('_');
  while (at != std::string::npos) {
    const std::size_t next = table.find('_', at + 1);
    const std::string part = table.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (part.size() == 3 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(part);
    at = next;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view between) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

// Only an eight-character day is reformatted: "20200131" becomes "2020-01-31", and any other text
// is shown unchanged.
std::string dashed(const std::string& day) {
  return day.size() == 8 ? day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2) : day;
}

// The rows of a dictionary statement as texts, column by column.
std::vector<std::vector<std::string>> rows_of(const fetch_module& module, const py::object& conn, const char* sql) {
  const py::object frame = read_sql(module, py::str(sql), conn);
  std::vector<std::vector<std::string>> out;
  // index=False and name=None make each row a plain tuple of the statement's columns, so cell 0 is
  // its first column.
  for (py::handle row : frame.attr("itertuples")(py::arg("index") = false, py::arg("name") = py::none())) {
    std::vector<std::string> cells;
    for (py::handle cell : row) cells.push_back(py::str(cell).cast<std::string>());
    out.push_back(std::move(cells));
  }
  return out;
}

std::vector<std::string> empty_result_lines(const fetch_module& module, const py::object& conn, const plan& p,
                                            const std::set<std::string>& methods) {
  std::vector<std::string> lines;
  const std::set<std::string> items =
      p.items ? std::set<std::string>(p.items->begin(), p.items->end()) : std::set<std::string>();
  const std::set<std::string> points = p.point ? std::set<std::string>{*p.point} : std::set<std::string>();
  if (p.stations) {
    std::map<std::string, std::string> names;
    for (const auto& row : rows_of(module, conn, sql::kCatalogue[0]))
      if (row.size() >= 2) names[row[0]] = row[1];
    const auto series = rows_of(module, conn, sql::kStationItems);
    for (const std::string& station : *p.stations) {
      bool requested = false;
      std::vector<std::string> observed;
      for (const auto& row : series) {
        // A row counts only for the station asked about and for an item whose first three
        // characters are a method searched; row[1] is the point and row[2] the item.
        if (row.size() < 3 || row[0] != station || !methods.count(row[2].substr(0, 3))) continue;
        // An empty item or point set means that filter was not given, so anything passes it; one
        // matching series clears the station as the cause of the empty result.
        if ((items.empty() || items.count(row[2])) && (points.empty() || points.count(row[1]))) requested = true;
        const std::string entry = row[2] + " at point " + row[1];
        if (std::find(observed.begin(), observed.end(), entry) == observed.end()) observed.push_back(entry);
      }
      if (requested) continue;
      const std::string name = names.count(station) ? names[station] + " (" + station + ")" : station;
      lines.push_back(name + " has no series of this request; " +
                      (observed.empty() ? std::string("it observes no item of the methods searched")
                                        : "under the methods searched it observes " + joined(observed, ", ")));
    }
  }
  // Also reached when every named station has a matching series or no station was named; the
  // emptiness is then put down to the days and tables.
  if (lines.empty())
    lines.push_back("the request's series have no row from " + dashed(p.startdate) + " to " + dashed(p.enddate) +
                    " in " + joined(p.tables, ", "));
  return lines;
}

}  // namespace hinted

}  // namespace

std::vector<std::string> result_hints(const fetch_module& module, const py::object& conn, const plan& p,
                                      const request_notes& notes, const py::object& df) {
  using namespace hinted;
  std::vector<std::string> lines;
  if (notes.left_out_417)
    lines.push_back(std::string("method 417 was not searched: ") + std::string(module.name()) +
                    " never reads its tables; precuro.dualsource.fetching_data does");
  // With no method ids the set is empty, so every method code in a table name below is reported as
  // another method.
  const std::set<std::string> methods = notes.method_ids ? texts_of(notes.method_ids) : std::set<std::string>();
  if (!p.items) {
    for (const std::string& table : p.tables) {
      std::vector<std::string> others;
      for (const std::string& code : methods_in(table))
        if (!methods.count(code)) others.push_back(code);
      if (!others.empty())
        lines.push_back(table + " also holds the items of method " + joined(others, ", ") +
                        ", which came with this request (itemname selects items)");
    }
  }
  // Only this path sends statements, so a non-empty result sends none.
  if (glue::truthy(df.attr("empty"))) {
    for (std::string& line : empty_result_lines(module, conn, p, methods)) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace precuro::fetch_common
