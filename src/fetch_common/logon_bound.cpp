#include "fetch_common/logon_bound.h"

#include <cmath>
#include <memory>

#include "glue/interp.h"

namespace precuro::fetch_common {

namespace {

constexpr double kDefaultSeconds = 30.0;

// What one log-on thread leaves for its caller; touched with the GIL held
// only, by the thread and by the caller.
struct outcome {
  py::object result;
  py::object error;
  bool abandoned = false;
};

void close_quietly(const py::object& conn) {
  try {
    py::object close = py::getattr(conn, "close", py::none());
    if (!close.is_none()) close();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

}  // namespace

py::str logon_bound::timed_out() const {
  return py::str("the log-on timed out after {:.15g} s ({})").format(seconds, origin);
}

logon_bound logon_bound_of(const py::object& value, const py::object& section) {
  py::object cli = py::module_::import("precuro._logon").attr("timeout_seconds")();
  if (!cli.is_none()) {
    const double seconds = cli.cast<double>();
    return {seconds, py::str("the bound of --timeout {:.15g}").format(seconds)};
  }
  if (!glue::truthy(value))
    return {kDefaultSeconds, py::str("the default bound; the TIMEOUT key of section [{}] in default.conf sets "
                                     "another, in seconds")
                                 .format(section)};
  double seconds = NAN;
  try {
    seconds = py::float_(value).cast<double>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  const double most = py::module_::import("precuro._logon").attr("MAX_SECONDS").cast<double>();
  if (!(seconds > 0.0 && seconds <= most)) {
    // Raised as the interpreter's own error, which the callers catch as any other.
    const py::str message =
        py::str(
            "TIMEOUT in section [{}] of default.conf must be a number of seconds above 0 and at most {:.15g}, "
            "not {!r}")
            .format(section, most, value);
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
  }
  return {seconds, py::str("the bound set by TIMEOUT = {} in section [{}] of default.conf").format(value, section)};
}

py::object within(const logon_bound& bound, const py::object& log_on, const py::object& timeout_error) {
  py::module_ threading = py::module_::import("threading");
  auto state = std::make_shared<outcome>();
  py::object done = threading.attr("Event")();
  py::cpp_function run([state, log_on, done]() {
    try {
      py::object conn = log_on();
      if (state->abandoned)
        close_quietly(conn);
      else
        state->result = conn;
    } catch (py::error_already_set& e) {
      // Anything, interrupts included, is the caller's to see.
      if (!state->abandoned) state->error = e.value();
    }
    done.attr("set")();
  });
  py::object thread =
      threading.attr("Thread")(py::arg("target") = run, py::arg("name") = "precuro log-on", py::arg("daemon") = true);
  thread.attr("start")();
  bool finished = false;
  try {
    finished = glue::truthy(done.attr("wait")(bound.seconds));
  } catch (py::error_already_set&) {
    state->abandoned = true;  // Ctrl-C while waiting: the caller stops here
    if (state->result) close_quietly(state->result);
    throw;
  }
  if (!finished) {
    state->abandoned = true;
    PyErr_SetObject(timeout_error.ptr(), bound.timed_out().ptr());
    throw py::error_already_set();
  }
  if (state->error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(state->error.ptr())), state->error.ptr());
    throw py::error_already_set();
  }
  return state->result;
}

}  // namespace precuro::fetch_common
