#include "fetch_common/logon_bound.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "glue/interp.h"

namespace precuro::fetch_common {

namespace {

constexpr double kDefaultSeconds = 30.0;

// What one log-on thread leaves for its caller; touched with the GIL held
// only, by the thread, by the caller and by the audit hook below.
struct outcome {
  py::object result;
  py::object error;
  bool abandoned = false;
  // The sockets the log-on has connected so far, so that a caller who stops
  // waiting can end the driver's wait on them.
  std::vector<py::object> sockets;
};

// The log-on the current thread runs, if it runs one.
thread_local outcome* logon_of_this_thread = nullptr;

// An audit hook (PEP 578) that sees every socket connected by a log-on
// thread: the interpreter's socket module raises "socket.connect" with the
// socket as first argument, whichever driver calls it. Once the caller has
// given up on the log-on, another connect of its thread is refused here, so
// that a driver trying its next address cannot start a new wait. Runs with
// the GIL held; costs the other threads one thread_local read per event.
int watch_logon_sockets(const char* event, PyObject* args, void*) {
  outcome* logon = logon_of_this_thread;
  if (logon == nullptr || std::strcmp(event, "socket.connect") != 0) return 0;
  if (logon->abandoned) {
    PyErr_SetString(PyExc_TimeoutError, "the log-on was given up: it timed out");
    return -1;
  }
  if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0)
    logon->sockets.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 0)));
  return 0;
}

// Installs the hook once per process; called with the GIL held, which
// orders the calls.
void watch_logons() {
  static bool installed = false;
  if (installed) return;
  if (PySys_AddAuditHook(watch_logon_sockets, nullptr) != 0) throw py::error_already_set();
  installed = true;
}

// Ends the driver's wait on the sockets of a log-on given up: a shutdown
// wakes a thread blocked in a read on the socket (which then sees the
// connection closed) without closing the descriptor under it. The log-on
// thread closes them once its driver has returned.
void cut_off(const outcome& logon) {
  // A copy: a shutdown releases the GIL, and the log-on thread may close
  // and clear the list meanwhile.
  const std::vector<py::object> sockets = logon.sockets;
  for (const py::object& sock : sockets) {
    try {
      sock.attr("shutdown")(py::module_::import("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;  // not connected yet, or closed already
    }
  }
}

void close_sockets(outcome& logon) {
  std::vector<py::object> sockets;
  sockets.swap(logon.sockets);
  for (const py::object& sock : sockets) {
    try {
      sock.attr("close")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
}

void close_quietly(const py::object& conn) {
  try {
    py::object close = glue::attr_or(conn, "close", py::none());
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
  watch_logons();
  auto state = std::make_shared<outcome>();
  py::object done = threading.attr("Event")();
  py::cpp_function run([state, log_on, done]() {
    logon_of_this_thread = state.get();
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
    logon_of_this_thread = nullptr;
    // A connection kept holds its socket; one given up leaves nothing open.
    if (state->abandoned)
      close_sockets(*state);
    else
      state->sockets.clear();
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
    cut_off(*state);
    throw;
  }
  if (!finished) {
    state->abandoned = true;
    cut_off(*state);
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
