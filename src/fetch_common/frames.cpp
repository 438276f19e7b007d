#include "fetch_common/frames.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "glue/interp.h"
#include "glue/new_instances.h"

namespace precuro::fetch_common {

using glue::truthy;

namespace {

// pandas warns on every read through a DB-API connection that is not
// SQLAlchemy's, which is what the drivers hand out.
//
// The filter list is one for the whole process. catch_warnings saves and
// restores all of it, so two threads reading at once would restore each
// other's lists and leave the filter of one of them behind for good.
// Instead the reads share one filter: the first read to start puts it in
// front of the list, the last to end takes out exactly that entry, whatever
// else the list gained or lost meanwhile. pandas itself still saves and
// restores the list around some of its own steps, so a read may warn while
// another thread is inside such a step; the filter is gone all the same
// once no read runs.
struct silenced_reads {
  std::mutex mutex;
  // Guarded by the mutex, touched only with the GIL held.
  std::size_t running = 0;
  py::object filters;  // the list the entry went into
  py::object entry;
};

// Never destroyed: the objects it holds must not be released after the
// interpreter has gone.
silenced_reads& silenced() {
  static silenced_reads* const state = new silenced_reads;
  return *state;
}

// The lock is waited for without the GIL: its holder may need the GIL to
// finish. A thread never holds the GIL while blocked on the lock.
std::unique_lock<std::mutex> lock(silenced_reads& state) {
  std::unique_lock<std::mutex> held(state.mutex, std::try_to_lock);
  if (!held.owns_lock()) {
    py::gil_scoped_release released;
    held.lock();
  }
  return held;
}

// Tells the warnings machinery that the filters changed, as filterwarnings
// does, so that no module's registry of warnings already seen outlives them.
void filters_mutated(const py::module_& warnings) {
  if (glue::has_attr(warnings, "_filters_mutated")) warnings.attr("_filters_mutated")();
}

// Takes `entry` out of the list `filters`, by identity: an equal entry of
// someone else's stays. List operations of the C API, so that no other
// thread changes the list between finding the entry and taking it out.
void take_out(const py::handle& filters, const py::handle& entry) {
  if (!PyList_Check(filters.ptr())) return;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(filters.ptr()); ++i) {
    if (PyList_GET_ITEM(filters.ptr(), i) == entry.ptr()) {
      if (PyList_SetSlice(filters.ptr(), i, i + 1, nullptr) < 0) throw py::error_already_set();
      return;
    }
  }
}

void start_silenced_read() {
  silenced_reads& state = silenced();
  auto held = lock(state);
  if (state.running == 0) {
    py::module_ warnings = py::module_::import("warnings");
    py::module_ re = py::module_::import("re");
    // The entry filterwarnings("ignore", message=..., category=...) makes.
    py::object entry =
        py::make_tuple("ignore", re.attr("compile")("pandas only supports SQLAlchemy connectable", re.attr("I")),
                       py::module_::import("builtins").attr("UserWarning"), py::none(), 0);
    py::object filters = warnings.attr("filters");
    filters.attr("insert")(0, entry);
    filters_mutated(warnings);
    state.filters = filters;
    state.entry = entry;
  }
  ++state.running;
}

void end_silenced_read() {
  silenced_reads& state = silenced();
  auto held = lock(state);
  if (--state.running > 0) return;
  const py::object inserted_into = std::move(state.filters);
  const py::object entry = std::move(state.entry);
  py::module_ warnings = py::module_::import("warnings");
  // Also out of the list in use now, should it be a copy made meanwhile.
  const py::object current = warnings.attr("filters");
  take_out(inserted_into, entry);
  if (!current.is(inserted_into)) take_out(current, entry);
  filters_mutated(warnings);
}

}  // namespace

quiet_reads::quiet_reads() { start_silenced_read(); }

quiet_reads::~quiet_reads() {
  try {
    end_silenced_read();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("precuro: restoring the warning filters");
  }
}

py::object read_sql(const fetch_module& module, const py::object& sql, const py::object& conn,
                    const py::object& params) {
  py::object pd = module.attr("pd");
  const quiet_reads quiet;
  if (params) return pd.attr("read_sql")(sql, py::arg("con") = conn, py::arg("params") = params);
  return pd.attr("read_sql")(sql, py::arg("con") = conn);
}

namespace {

// The cells of one column of a statement's result, kept out of pandas' hands.
struct held_cells {
  std::string column;  // as the statement's description names it, any case
  bool found = false;
  std::size_t position = 0;
  py::list cells;
  bool hold = true;  // false: every cell goes to pandas
};

bool same_name(std::string a, const std::string& b) {
  for (char& c : a)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return a == b;
}

// Rows a statement already gave, for pandas to read as if from the database:
// the cursor's description and rows, or the error its execute raised.
struct replayed {
  py::object description;
  py::list rows;
  std::optional<py::error_already_set> failure;
};

// What read_sql sees of the caller's connection: cursors whose rows come
// with the held column's cells set to None, the cells kept aside in order.
// With rows already fetched, the cursor gives those (or raises the error
// their statement raised) and sends nothing.
struct holding_cursor {
  py::object cursor;  // None when replaying
  std::shared_ptr<held_cells> held;
  std::shared_ptr<replayed> replay;

  py::object execute(const py::args& args, const py::kwargs& kwargs) {
    if (!replay) return cursor.attr("execute")(*args, **kwargs);
    if (replay->failure) throw *replay->failure;
    return py::none();
  }

  py::object description() const { return replay ? replay->description : py::object(cursor.attr("description")); }

  py::list fetchall() {
    const py::object rows = replay ? py::object(replay->rows) : py::object(cursor.attr("fetchall")());
    py::list out;
    std::size_t i = 0;
    for (py::handle d : py::iter(description())) {
      if (held->hold && same_name(py::str(d[py::int_(0)]).cast<std::string>(), held->column)) {
        held->found = true;
        held->position = i;
        break;
      }
      ++i;
    }
    for (py::handle row : py::iter(rows)) {
      if (!held->found) {
        out.append(row);
        continue;
      }
      // A tuple of our own, the held cell None in it: one copy of the row.
      const py::tuple cells(py::reinterpret_borrow<py::object>(row));
      py::tuple copy(cells.size());
      for (std::size_t c = 0; c < cells.size(); ++c) {
        py::object cell = c == held->position ? py::object(py::none()) : py::object(cells[c]);
        PyTuple_SET_ITEM(copy.ptr(), static_cast<py::ssize_t>(c), cell.release().ptr());
      }
      held->cells.append(cells[held->position]);
      out.append(copy);
    }
    return out;
  }

  void close() {
    if (!replay) cursor.attr("close")();
  }
};

struct holding_connection {
  py::object conn;
  std::shared_ptr<held_cells> held;
  std::shared_ptr<replayed> replay;
};

}  // namespace

void register_read_holders() {
  const py::object scope = py::module_::import("types").attr("SimpleNamespace")();
  // Made here only, for pandas to read through: never by __new__.
  py::class_<holding_cursor>(scope, "cursor", py::module_local(), glue::no_new())
      .def("execute", &holding_cursor::execute)
      .def_property_readonly("description", &holding_cursor::description)
      .def("fetchall", &holding_cursor::fetchall)
      .def("close", &holding_cursor::close);
  py::class_<holding_connection>(scope, "connection", py::module_local(), glue::no_new())
      .def("cursor",
           [](holding_connection& c) {
             return holding_cursor{c.replay ? py::object(py::none()) : py::object(c.conn.attr("cursor")()), c.held,
                                   c.replay};
           })
      .def("rollback", [](holding_connection& c) { return c.conn.attr("rollback")(); })
      .def("commit", [](holding_connection& c) { return c.conn.attr("commit")(); });
  scope.inc_ref();  // kept for good: the classes live in it
}

namespace {

bool takes_a_road_of_its_own(const py::object& conn) {
  const std::string kind = py::str(py::type::of(conn).attr("__module__")).cast<std::string>();
  return kind.rfind("sqlalchemy", 0) == 0 || kind.rfind("adbc", 0) == 0;
}

py::object read_through(const fetch_module& module, const py::object& sql, holding_connection through,
                        const char* column) {
  auto held = std::make_shared<held_cells>();
  held->column = column == nullptr ? "" : column;
  held->hold = column != nullptr;
  through.held = held;
  py::object df = read_sql(module, sql, py::cast(std::move(through)));
  if (held->found) {
    // Cell by cell into an object array, whatever a cell holds (NumPy would
    // take a cell that is a sequence for a second dimension), then a Series
    // of dtype object: pandas 3 would make an array of text its str.
    const std::size_t n = held->cells.size();
    py::array cells = module.attr("np").attr("empty")(n, py::arg("dtype") = "object");
    auto** items = static_cast<PyObject**>(cells.mutable_data());
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* cell = held->cells[i].ptr();
      Py_INCREF(cell);
      Py_XSETREF(items[i], cell);
    }
    held->cells = py::list();
    const py::object texts = module.attr("pd").attr("Series")(cells, py::arg("index") = df.attr("index"),
                                                              py::arg("dtype") = "object", py::arg("copy") = false);
    df.attr("isetitem")(held->position, texts);
  }
  return df;
}

}  // namespace

py::object read_sql_holding(const fetch_module& module, const py::object& sql, const py::object& conn,
                            const char* column) {
  // SQLAlchemy's and ADBC's connections take roads of their own in pandas.
  if (takes_a_road_of_its_own(conn)) return read_sql(module, sql, conn);
  return read_through(module, sql, holding_connection{conn, nullptr, nullptr}, column);
}

bool reads_on_cursor(const py::object& conn) { return !takes_a_road_of_its_own(conn); }

bool is_loaded(const py::handle& value, const char* name) {
  PyObject* loaded = PyDict_GetItemString(PyImport_GetModuleDict(), name);
  return loaded != nullptr && value.ptr() == loaded;
}

fetched_rows fetch_rows(const py::object& sql, const py::object& conn, const py::object& params) {
  fetched_rows out;
  // The steps of pandas' read of a DB-API connection, in its order.
  const py::object cursor = conn.attr("cursor")();
  try {
    if (params)
      cursor.attr("execute")(sql, params);
    else
      cursor.attr("execute")(sql);
  } catch (py::error_already_set& e) {
    // pandas decides what a failed statement raises (wrapped in its
    // DatabaseError or not, after a rollback): it is given the failure.
    out.failure = std::move(e);
    return out;
  }
  out.description = cursor.attr("description");
  // pandas fails on reading the labels of a statement without rows; it is
  // left to fail so.
  if (out.description.is_none()) return out;
  for (py::handle d : py::iter(out.description)) out.columns.append(d[py::int_(0)]);
  py::object rows = cursor.attr("fetchall")();
  // Our own list: the driver's may be changed by whoever else holds it.
  out.rows = py::reinterpret_steal<py::list>(PySequence_List(rows.ptr()));
  if (!out.rows) throw py::error_already_set();
  cursor.attr("close")();
  return out;
}

bool lookups_on_cursor(const fetch_module& module, const py::object& conn) {
  return reads_on_cursor(conn) && is_loaded(module.attr("pd"), "pandas") &&
         glue::has_attr(py::module_::import("pandas.io.sql"), "_wrap_result");
}

py::object lookup_frame(const fetch_module& module, const py::object& sql, const py::object& conn,
                        const fetched_rows& fetched) {
  if (fetched.failure || fetched.description.is_none()) return frame_of_rows(module, sql, conn, fetched, nullptr);
  return py::module_::import("pandas.io.sql").attr("_wrap_result")(fetched.rows, fetched.columns);
}

py::object read_lookup(const fetch_module& module, const py::object& sql, const py::object& conn,
                       const py::object& params) {
  if (!lookups_on_cursor(module, conn)) return read_sql(module, sql, conn, params);
  return lookup_frame(module, sql, conn, fetch_rows(sql, conn, params));
}

py::object frame_of_rows(const fetch_module& module, const py::object& sql, const py::object& conn,
                         const fetched_rows& fetched, const char* column) {
  auto replay = std::make_shared<replayed>();
  replay->description = fetched.description;
  replay->rows = fetched.rows;
  replay->failure = fetched.failure;
  return read_through(module, sql, holding_connection{conn, nullptr, std::move(replay)}, column);
}

namespace {

// The eight digits of `value` when it is a str that pandas reads as that
// very day ("20200131", a day of the calendar in the years every pandas we
// support holds in nanoseconds, 1678 to 2261), else nothing.
std::optional<std::string> plain_day(const py::object& value) {
  if (!PyUnicode_CheckExact(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) != 8) return std::nullopt;
  std::string digits;
  if (!glue::utf8_of(value, digits)) return std::nullopt;
  int year = 0, month = 0, day = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    int& part = i < 4 ? year : i < 6 ? month : day;
    part = part * 10 + (digits[i] - '0');
  }
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  return digits;
}

}  // namespace

std::string day_text(const fetch_module& module, const py::object& value) {
  // The form nearly every request writes, read without pandas where the
  // module's `pd` is pandas itself: pandas would give the same day.
  if (std::optional<std::string> digits = plain_day(value); digits && is_loaded(module.attr("pd"), "pandas"))
    return *digits;
  const py::object when = module.attr("pd").attr("to_datetime")(value);
  // strftime first, as before: what it refuses (NaT, a list of dates, a
  // year beyond the standard library's 1 to 9999) fails as it always
  // failed. Its text is not used: the C library writes a year before 1000
  // with fewer digits ("10101" for 1 January of the year 1), which
  // 'yyyymmdd' reads as another day.
  static_cast<void>(when.attr("strftime")("%Y%m%d").cast<std::string>());
  const long year = when.attr("year").cast<long>();
  const long month = when.attr("month").cast<long>();
  const long day = when.attr("day").cast<long>();
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04ld%02ld%02ld", year, month, day);
  return digits;
}

std::vector<std::string> column_text(const py::object& frame, const char* column) {
  std::vector<std::string> out;
  for (py::handle cell : frame[column]) out.push_back(py::str(cell).cast<std::string>());
  return out;
}

void lower_columns(const py::object& frame) {
  frame.attr("columns") = frame.attr("columns").attr("str").attr("lower")();
}

void upper_columns(const py::object& frame) {
  frame.attr("columns") = frame.attr("columns").attr("str").attr("upper")();
}

std::string column_name(const fetch_module& module, std::string_view name) {
  std::string out(name);
  if (module.is.column_case == name_case::lowered)
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void apply_case(const py::object& frame, const fetch_module& module) {
  if (module.is.column_case == name_case::lowered) lower_columns(frame);
}

void upper_index_name(const py::object& frame) {
  py::object index = frame.attr("index");
  py::object name = index.attr("name");
  if (truthy(name)) index.attr("name") = name.attr("upper")();
}

void set_column(const py::object& frame, const char* name, const py::object& value) {
  frame.attr("isetitem")(frame.attr("columns").attr("get_loc")(name), value);
}

}  // namespace precuro::fetch_common
