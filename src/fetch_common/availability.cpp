#include "fetch_common/availability.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/packed_text.h"
#include "core/stop_check.h"
#include "core/vocabulary.h"
#include "fetch_common/connection_check.h"
#include "fetch_common/day_read.h"
#include "fetch_common/day_rows.h"
#include "fetch_common/fixed_frames.h"
#include "fetch_common/frames.h"
#include "fetch_common/refusal.h"
#include "fetch_common/request_mistakes.h"
#include "glue/arrow_text.h"
#include "glue/interp.h"
#include "glue/times.h"

namespace precuro::fetch_common {
namespace {

// The day value cells of `column` as bytes, and what keeps them alive: the
// Arrow buffers in place, or the list of the column's str objects.
struct day_value_cells {
  glue::arrow_text in_place;
  py::list objects;
  std::vector<packed::cell> cells;

  const std::vector<packed::cell>& get() const { return in_place.ok() ? in_place.cells() : cells; }
};

day_value_cells day_value_cells_of(const py::object& column) {
  day_value_cells held;
  held.in_place = glue::arrow_text::of(column);
  if (held.in_place.ok()) return held;
  held.objects = column.attr("tolist")();
  held.cells.reserve(held.objects.size());
  for (py::handle cell : held.objects) {
    if (!PyUnicode_Check(cell.ptr())) {
      held.cells.push_back({nullptr, 0});
      continue;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(cell.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    held.cells.push_back({data, static_cast<std::size_t>(size)});
  }
  return held;
}

// Counts of cells [first, last) into `counts`, checking for a stop every
// few megabytes.
void count_cells(const std::vector<packed::cell>& cells, std::size_t first, std::size_t last,
                 std::size_t samples_per_day, std::vector<packed::day_count>& counts,
                 const core::stop_check& interrupt) {
  std::size_t scanned = 0;
  for (std::size_t i = first; i < last; ++i) {
    const packed::cell& c = cells[i];
    if (c.data == nullptr) {
      counts[i] = {0, 0, samples_per_day};
      continue;
    }
    counts[i] = packed::count_day(std::string_view(c.data, c.size), samples_per_day);
    scanned += c.size;
    if (scanned >= core::kBytesBetweenChecks) {
      interrupt.throw_if_requested();
      scanned = 0;
    }
  }
}

// Counts of every cell, without the GIL. A cell without text holds no
// sample: the day is missing whole. The count reads bytes only, so that it
// is as fast as memory gives them: texts of more than a few megabytes are
// counted in two halves of their bytes, one on a thread of its own.
std::vector<packed::day_count> count_days(const std::vector<packed::cell>& cells, std::size_t samples_per_day) {
  constexpr std::size_t kBytesWorthAThread = std::size_t{1} << 21;
  std::size_t bytes = 0;
  for (const packed::cell& c : cells) bytes += c.size;
  std::size_t half = 0;  // cells [0, half) go to the other thread
  for (std::size_t before = 0; half < cells.size() && 2 * before < bytes; ++half) before += cells[half].size;
  std::vector<packed::day_count> counts(cells.size());
  glue::alongside<bool> other(
      [&](const core::stop_check& interrupt) {
        count_cells(cells, 0, half, samples_per_day, counts, interrupt);
        return true;
      },
      bytes >= kBytesWorthAThread);
  glue::without_gil([&](const core::stop_check& interrupt) {
    count_cells(cells, half, cells.size(), samples_per_day, counts, interrupt);
  });
  other.get();
  return counts;
}

}  // namespace

py::object read_availability(const fetch_module& module, const py::object& conn, const plan& p,
                             const std::string& day_1, const std::string& day_2,
                             const std::optional<std::string>& station) {
  const std::optional<vocabulary::sampling> sampling = vocabulary::sampling_for(p.data_type);
  if (!sampling) throw py::value_error("a plan of no known sampling: " + p.data_type);
  // A table found for two method codes holds its rows once.
  std::vector<std::string> tables;
  for (const std::string& t : p.tables)
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) tables.push_back(t);
  const py::str statement(day_statement(module, conn, p, tables, day_1, day_2, station));
  // Keys and counts of every row: straight from the cursor's rows where the
  // native road reads them as pandas would, else from pandas' frame.
  std::vector<std::string> stations, items;
  std::vector<std::int64_t> starts;
  std::vector<packed::day_count> counts;
  py::object df;
  if (reads_natively(module, conn)) {
    const fetched_rows fetched = fetch_rows(statement, conn);
    std::optional<driver_day_rows> rows;
    if (!fetched.failure) rows = day_rows_of(module, fetched, true);
    if (rows) {
      py::list owned;
      counts = count_days(day_texts(module, rows->value, owned), sampling->samples_per_day);
      for (std::size_t r = 0; r < rows->size(); ++r) {
        stations.push_back(std::string(rows->station_text[r]) + std::string(rows->point_text[r]));
        items.emplace_back(rows->item_text[r]);
      }
      starts = std::move(rows->start);
    } else {
      df = frame_of_rows(module, statement, conn, fetched, "OBSVALUE");
    }
  } else {
    df = read_sql_holding(module, statement, conn, "OBSVALUE");
  }
  if (df) {
    apply_case(df, module);
    glue::nanosecond_columns(df);
    decode_day_values(module, df);
    // STATIONID with the point run together, as fetched frames have it; the
    // rows are grouped below, so they need no sort.
    stations = column_text(df, column_name(module, "STATIONID").c_str());
    const std::vector<std::string> points = column_text(df, column_name(module, "POINTID").c_str());
    for (std::size_t r = 0; r < stations.size(); ++r) stations[r] += points[r];
    items = column_text(df, column_name(module, "ITEMID").c_str());
    starts = nanoseconds_of(module, df[column_name(module, "STARTDATE").c_str()]);
    const day_value_cells held = day_value_cells_of(df[column_name(module, "OBSVALUE").c_str()]);
    counts = count_days(held.get(), sampling->samples_per_day);
  }
  // Series by item, then STATIONID (the station with its point), days of the
  // range in order: an order the frame itself shows, so that counts of parts
  // of a range put together come in the same order. Several rows of one
  // series and day (two tables holding it) count as the one with the most
  // samples present.
  const std::int64_t first_day = day_start(day_1) / kNanosecondsPerDay;
  const std::int64_t ndays = std::max<std::int64_t>(0, day_start(day_2) / kNanosecondsPerDay - first_day + 1);
  std::map<std::pair<std::string, std::string>, std::size_t> series;  // (item, station) -> its days in `best`
  std::vector<std::int64_t> best;                                     // row of each series and day, -1 for none
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const auto [at, added] = series.try_emplace({items[r], stations[r]}, series.size());
    if (added) best.resize(best.size() + static_cast<std::size_t>(ndays), -1);
    std::int64_t day = starts[r] / kNanosecondsPerDay;
    if (starts[r] % kNanosecondsPerDay < 0) --day;
    if (day < first_day || day - first_day >= ndays) continue;
    std::int64_t& slot = best[at->second * static_cast<std::size_t>(ndays) + static_cast<std::size_t>(day - first_day)];
    if (slot < 0 || counts[r].present > counts[static_cast<std::size_t>(slot)].present)
      slot = static_cast<std::int64_t>(r);
  }

  const auto per_day = static_cast<std::int64_t>(sampling->samples_per_day);
  std::vector<std::optional<std::string>> station_column, item_column;
  std::vector<std::int64_t> day_column, expected, present, longest_gap;
  std::vector<bool> has_row;
  for (const auto& [key, s] : series) {
    for (std::int64_t d = 0; d < ndays; ++d) {
      item_column.emplace_back(key.first);
      station_column.emplace_back(key.second);
      day_column.push_back((first_day + d) * kNanosecondsPerDay);
      expected.push_back(per_day);
      const std::int64_t row = best[s * static_cast<std::size_t>(ndays) + static_cast<std::size_t>(d)];
      has_row.push_back(row >= 0);
      if (row < 0) {
        present.push_back(0);
        longest_gap.push_back(per_day);
      } else {
        const packed::day_count& c = counts[static_cast<std::size_t>(row)];
        present.push_back(static_cast<std::int64_t>(c.present));
        longest_gap.push_back(static_cast<std::int64_t>(c.longest_gap));
      }
    }
  }
  return frame_of(module, {
                              {"STATIONID", text_column(station_column)},
                              {"ITEMID", text_column(item_column)},
                              {"STARTDATE", time_column(day_column)},
                              {"EXPECTED", count_column(expected)},
                              {"PRESENT", count_column(present)},
                              {"LONGEST_GAP", count_column(longest_gap)},
                              {"HAS_ROW", flag_column(has_row)},
                          });
}

py::object availability(const fetch_module& module, const py::object& conn, const py::object& startdate,
                        const py::object& enddate, const py::object& methodname, const py::object& stationname,
                        const py::object& data_type, const py::object& base_type, const py::object& itemname,
                        const py::object& gzip_flag, const py::object& pointid) {
  plan p;
  try {
    p = make_plan(module, conn,
                  {startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag,
                   py::bool_(false), pointid},
                  "availability");
  } catch (const refusal& r) {
    return refused_outcome(module, r);
  }
  return read_availability(module, conn, p, p.startdate, p.enddate);
}

py::object availability_range(const fetch_module& module, const py::object& conn, const plan& p,
                              const py::object& startdate, const py::object& enddate, const py::object& station) {
  check_connection(module, conn, "_availability_read", p.written_in);
  const auto [day_1, day_2] = request_days(module, startdate, enddate);
  return read_availability(module, conn, p, day_1, day_2, station_of_plan(p, station));
}

}  // namespace precuro::fetch_common
