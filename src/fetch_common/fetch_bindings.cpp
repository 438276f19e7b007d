#include "fetch_common/fetch_bindings.h"

#include "fetch_common/frames.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/sql_text.h"
#include "fetch_common/read_batch.h"
#include "fetch_common/refusal.h"
#include "glue/interp.h"
#include "glue/new_instances.h"

namespace precuro::fetch_common {

void raise_refusal(const fetch_module& module, const refusal& r) {
  std::string package(module.name());
  package = package.substr(0, package.rfind('.'));
  py::tuple lines(r.lines.size());
  for (std::size_t i = 0; i < r.lines.size(); ++i) lines[i] = glue::str_of(r.lines[i]);
  const py::object argument = r.argument.empty() ? py::object(py::none()) : py::object(py::str(r.argument));
  py::list suggestions;
  for (const std::string& word : r.suggestions) suggestions.append(glue::str_of(word));
  const py::object type = py::module_::import((package + "._messages").c_str()).attr("Refusal");
  PyErr_SetObject(type.ptr(), type(lines, argument, r.value ? r.value : py::object(py::none()), suggestions).ptr());
  throw py::error_already_set();
}

py::object refused_outcome(const fetch_module& module, const refusal& r) {
  std::string package(module.name());
  package = package.substr(0, package.rfind('.'));
  const bool raises = glue::truthy(py::module_::import((package + "._messages").c_str()).attr("refusals_raise")());
  py::tuple lines(r.lines.size());
  for (std::size_t i = 0; i < r.lines.size(); ++i) lines[i] = glue::str_of(r.lines[i]);
  const py::str joined = py::str("\n").attr("join")(lines);
  if (raises) {
    py::list suggestions;
    for (const std::string& word : r.suggestions) suggestions.append(glue::str_of(word));
    const py::object type = py::module_::import(package.c_str()).attr("RequestError");
    const py::object error = type(joined, r.argument.empty() ? py::object(py::none()) : py::object(py::str(r.argument)),
                                  r.value ? r.value : py::object(py::none()), lines, suggestions);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
  }
  for (const std::string& line : r.lines) glue::say(line);
  if (!r.exits) return py::none();
  try {
    glue::request_exit(module.name(), 1);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit)) glue::add_note(e.value(), joined);
    throw;
  }
}

void bind_fetch_imports(py::module_& m, const named_import& after_sys, const named_import& after_pd) {
  glue::bind(m, "configparser", py::module_::import("configparser"));
  glue::bind(m, "dt", py::module_::import("datetime"));
  glue::bind(m, "gzip", py::module_::import("gzip"));
  glue::bind(m, "sys", py::module_::import("sys"));
  glue::bind(m, after_sys.first, after_sys.second);
  glue::bind(m, "np", py::module_::import("numpy"));
  glue::bind(m, "pd", py::module_::import("pandas"));
  glue::bind(m, after_pd.first, after_pd.second);
  glue::bind(m, "tsc", glue::import_sibling(m, "cleaning"));
  register_read_holders();
}

namespace detail {
namespace {

py::object tuple_of(const std::vector<std::string>& texts) {
  py::tuple out(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out[i] = glue::str_of(texts[i]);
  return out;
}

const char* dialect_name(dialect d) { return d == dialect::oracle ? "oracle" : "mysql"; }

// The texts of a tuple or list of str, or a TypeError naming `what`.
std::vector<std::string> texts_of(const py::handle& value, const char* what) {
  if (!py::isinstance<py::tuple>(value) && !py::isinstance<py::list>(value))
    throw py::type_error(std::string("a plan's ") + what + " are a tuple of str");
  std::vector<std::string> out;
  for (py::handle item : value) {
    std::string text;
    if (!glue::utf8_of(item, text)) throw py::type_error(std::string("a plan's ") + what + " are a tuple of str");
    out.push_back(std::move(text));
  }
  return out;
}

std::string text_of(const py::handle& value, const char* what) {
  std::string text;
  if (!glue::utf8_of(value, text)) throw py::type_error(std::string("a plan's ") + what + " is a str");
  return text;
}

// The state a plan pickles to, version first. It holds identifiers and
// days, no SQL: the statements are written when a plan is read. How the
// session of the plan's connection read literals stays out: a state is
// anyone's to write, and a read on another connection asks its own.
constexpr int kStateVersion = 2;
constexpr std::size_t kStateSize = 11;

py::tuple state_of(const plan& p) {
  return py::make_tuple(kStateVersion, dialect_name(p.written_in), glue::str_of(p.startdate), glue::str_of(p.enddate),
                        p.stations ? tuple_of(*p.stations) : py::object(py::none()),
                        p.items ? tuple_of(*p.items) : py::object(py::none()),
                        p.point ? py::object(glue::str_of(*p.point)) : py::object(py::none()), tuple_of(p.tables),
                        glue::str_of(p.data_type), p.gzip, p.split);
}

// A value of a state that the package never writes, named and shown.
[[noreturn]] void not_written_here(const char* what, const py::handle& value) {
  throw py::value_error(std::string("a plan's ") + what + " is none this package writes: " + glue::shown(value));
}

// What the statements take from the state as it is: the days, the
// station identifiers (written unquoted, as numbers are) and the table
// names exactly of the shapes the package writes (sql_text.h), so that a
// state made by hand cannot widen or change the statements. Items and the
// point are only ever written as literals.
void check_state(const plan& p, const py::tuple& state) {
  if (!sql::is_day(p.startdate)) not_written_here("startdate", state[2]);
  if (!sql::is_day(p.enddate)) not_written_here("enddate", state[3]);
  if (p.stations && (p.stations->empty() || !std::all_of(p.stations->begin(), p.stations->end(),
                                                         [](const auto& id) { return sql::is_plain_identifier(id); })))
    not_written_here("stations", state[4]);
  if (p.items && p.items->empty()) not_written_here("items", state[5]);
  if (p.tables.empty() ||
      !std::all_of(p.tables.begin(), p.tables.end(), [](const auto& name) { return sql::is_table_name(name); }))
    not_written_here("tables", state[7]);
}

plan plan_of_state(const py::handle& state_object) {
  if (!PyTuple_Check(state_object.ptr()))
    throw py::type_error(std::string("a plan's state is a tuple, not ") + Py_TYPE(state_object.ptr())->tp_name);
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  if (state.size() != kStateSize || !py::int_(kStateVersion).equal(state[0]))
    throw py::value_error("not the state of a plan of this version of the package");
  plan p;
  const std::string sql = text_of(state[1], "dialect");
  if (sql != "oracle" && sql != "mysql") throw py::value_error("a plan of no known dialect: " + sql);
  p.written_in = sql == "oracle" ? dialect::oracle : dialect::mysql;
  p.startdate = text_of(state[2], "startdate");
  p.enddate = text_of(state[3], "enddate");
  if (!state[4].is_none()) p.stations = texts_of(state[4], "stations");
  if (!state[5].is_none()) p.items = texts_of(state[5], "items");
  if (!state[6].is_none()) p.point = text_of(state[6], "point");
  p.tables = texts_of(state[7], "tables");
  p.data_type = text_of(state[8], "data_type");
  if (!vocabulary::sampling_for(p.data_type)) throw py::value_error("a plan of no known sampling: " + p.data_type);
  p.gzip = glue::truthy(state[9]);
  p.split = glue::truthy(state[10]);
  check_state(p, state);
  return p;
}

}  // namespace

py::object plan_object(const fetch_module& module, const py::object& conn, const py::object& startdate,
                       const py::object& enddate, const py::object& methodname, const py::object& stationname,
                       const py::object& data_type, const py::object& base_type, const py::object& itemname,
                       const py::object& gzip_flag, const py::object& my_split_lines, const py::object& pointid) {
  try {
    return py::cast(make_plan(module, conn,
                              {startdate, enddate, methodname, stationname, data_type, base_type, itemname, gzip_flag,
                               my_split_lines, pointid}));
  } catch (const refusal& r) {
    raise_refusal(module, r);
  }
}

namespace {

// A copy of the plan: the read calls into the interpreter, where another
// thread may give the caller's plan a new state meanwhile.
plan plan_copy(const fetch_module& module, const py::object& plan_value) {
  try {
    return plan_value.cast<const plan&>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("plan must be a plan of ") + module.name() + "._plan, not " +
                         Py_TYPE(plan_value.ptr())->tp_name);
  }
}

}  // namespace

py::object read_object(const fetch_module& module, const py::object& conn, const py::object& plan_value,
                       const py::object& startdate, const py::object& enddate, const py::object& station,
                       const py::object& names, const py::object& arrow) {
  return read_range(module, conn, plan_copy(module, plan_value), startdate, enddate, station, names, arrow);
}

py::object batch_of_frame_object(const py::object& frame, const py::object& names) {
  return batch_of_frame(frame, glue::truthy(names));
}

py::object availability_read_object(const fetch_module& module, const py::object& conn, const py::object& plan_value,
                                    const py::object& startdate, const py::object& enddate, const py::object& station) {
  return availability_range(module, conn, plan_copy(module, plan_value), startdate, enddate, station);
}

void bind_plan_class(py::module_& m) {
  // __new__ gives an empty plan, which reads nothing (no sampling, no
  // table), for pickle to give its state; pickle at every protocol goes
  // through __reduce__, which says so.
  py::class_<plan> cls(m, "_Plan", py::module_local(), py::is_final(), glue::new_holds_default<plan>(),
                       "A request planned once: read it with _read.");
  cls.def_property_readonly("startdate", [](const plan& p) { return glue::str_of(p.startdate); })
      .def_property_readonly("enddate", [](const plan& p) { return glue::str_of(p.enddate); })
      .def_property_readonly("stations",
                             [](const plan& p) { return p.stations ? tuple_of(*p.stations) : py::object(py::none()); })
      .def_property_readonly("tables", [](const plan& p) { return tuple_of(p.tables); })
      .def_property_readonly("data_type", [](const plan& p) { return glue::str_of(p.data_type); })
      .def("__eq__",
           [](const plan& p, const py::object& other) -> py::object {
             try {
               return py::bool_(p == other.cast<const plan&>());
             } catch (const py::cast_error&) {
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             }
           })
      .def("__repr__",
           [](const plan& p) {
             return py::str("<{} plan {}..{}, {} table(s), stations {}>")
                 .format(dialect_name(p.written_in), p.startdate, p.enddate, p.tables.size(),
                         p.stations ? py::repr(tuple_of(*p.stations)) : py::str("all"));
           })
      .def("__getstate__", [](const plan& p) { return state_of(p); })
      .def("__reduce__", [](const py::object& self) {
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                              state_of(self.cast<const plan&>()));
      });
  // The state replaces the plan __new__ gave, once it is checked whole.
  // pybind11 takes a function named __setstate__ for a constructor, which
  // it skips on an instance that holds its value: bound under another name.
  cls.attr("__setstate__") = py::cpp_function([](plan& p, const py::object& state) { p = plan_of_state(state); },
                                              py::name("_setstate"), py::is_method(cls), py::arg("state"));
}

std::vector<py::object> dialog_dates(py::module_& m) {
  py::object dt = m.attr("dt");
  py::object startdate = dt.attr("datetime").attr("today")() + dt.attr("timedelta")(py::arg("days") = -1);
  py::object enddate = dt.attr("datetime").attr("today")();
  return {startdate, enddate};
}

}  // namespace detail
}  // namespace precuro::fetch_common
