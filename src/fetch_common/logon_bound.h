// How long a log-on may take, and holding a log-on to it.
//
// Every connection function bounds its log-on, so that a server that
// accepts the TCP connection and never answers cannot keep the caller (a
// bulk job, the command line) waiting for ever. The bound is the command
// line's --timeout where it set one (precuro._logon), else the TIMEOUT key
// of the section, in seconds, else 30 seconds.
//
// Contracts
// - Need the GIL (within releases it while it waits). They send no
//   statement of their own; within calls back into Python (`log_on`, the
//   driver) and raises what it raises. Details below.
#pragma once

#include <pybind11/pybind11.h>

namespace precuro::fetch_common {

namespace py = pybind11;

struct logon_bound {
  double seconds;
  // Where the bound came from, to tell in the message of a log-on that
  // timed out: "the default", "TIMEOUT = 5 in section [orcl] of
  // default.conf", "--timeout 5".
  py::str origin;

  // "the log-on to [orcl] timed out after 30 s (the default bound; the TIMEOUT
  // key of the section sets another, in seconds)".
  py::str timed_out() const;
};

// The bound for section `section`, whose TIMEOUT is `value` (None or an
// empty text when the section does not set it). Raises ValueError naming
// the key for a value that is no number of seconds above zero. Needs the
// GIL.
logon_bound logon_bound_of(const py::object& value, const py::object& section);

// log_on() run on a helper thread, of which the caller waits at most
// bound.seconds for the result or the exception it raises (re-raised here,
// whatever its class). Python drivers can bound their TCP connect, but not
// always what follows it (python-oracledb's thin mode waits for the
// listener's answer without end), so the caller stops waiting itself. When
// the time is up (or Ctrl-C comes), raises timeout_error(message) (or the
// interrupt) and ends the driver's wait: the sockets the thread connected
// through the interpreter's socket module (seen by an audit hook, installed
// on the first call) are shut down, so the driver's read ends and the thread
// with it, closing them; a connection it still returns is closed. Sockets a
// driver opens in native code (thick mode's client libraries) are out of
// reach: that thread ends when its driver gives up. Needs the GIL, which it
// releases while it waits.
py::object within(const logon_bound& bound, const py::object& log_on, const py::object& timeout_error);

}  // namespace precuro::fetch_common
