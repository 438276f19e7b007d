// The functions both fetch modules expose with the same parameters
// (signatures.h), each bound to the module's profile (fetch_module.h), with
// the call guard all of them need.
//
// Contracts
// - The def_* and bind_* functions run at import, with the GIL; they send
//   no statement and raise what the interpreter raises while the module is
//   made. The functions they bind keep the contracts of their headers
//   (observations.h, event_log.h, inventory.h, availability.h); _plan
//   raises _messages.Refusal for a refused request, never prints it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "fetch_common/availability.h"
#include "fetch_common/event_log.h"
#include "fetch_common/fetch_module.h"
#include "fetch_common/frames.h"
#include "fetch_common/inventory.h"
#include "fetch_common/observations.h"
#include "glue/docstrings.h"
#include "glue/expose.h"
#include "glue/signatures.h"

namespace precuro::fetch_common {

namespace py = pybind11;

namespace detail {

template <std::size_t>
using object_t = py::object;

// `impl` with the module `M` as its first argument: the function of N
// objects that a module binds.
template <const fetch_module& M, auto impl, std::size_t... I>
constexpr auto of_module(std::index_sequence<I...>) {
  return +[](object_t<I>... args) -> py::object { return impl(M, args...); };
}

template <const fetch_module& M, auto impl, std::size_t N>
constexpr auto of_module(const signatures::signature<N>&) {
  return of_module<M, impl>(std::make_index_sequence<N>{});
}

// _plan: the plan of fetching_data's arguments, a refusal raised as
// precuro._messages.Refusal.
py::object plan_object(const fetch_module& module, const py::object& conn, const py::object& startdate,
                       const py::object& enddate, const py::object& methodname, const py::object& stationname,
                       const py::object& data_type, const py::object& base_type, const py::object& itemname,
                       const py::object& gzip_flag, const py::object& my_split_lines, const py::object& pointid);

// _read: a plan made by this module's _plan, read over a range of days, as
// a frame or, with `arrow`, a record batch.
py::object read_object(const fetch_module& module, const py::object& conn, const py::object& plan,
                       const py::object& startdate, const py::object& enddate, const py::object& station,
                       const py::object& names, const py::object& arrow);

// _batch_of_frame: read_batch.h's batch_of_frame, for the package's callers
// that hold a frame.
py::object batch_of_frame_object(const py::object& frame, const py::object& names);

// _availability_read: a plan made by this module's _plan, counted over a
// range of days.
py::object availability_read_object(const fetch_module& module, const py::object& conn, const py::object& plan,
                                    const py::object& startdate, const py::object& enddate, const py::object& station);

// The class of the plans, `_Plan`, local to the module `m`: read-only
// attributes, ==, pickling.
void bind_plan_class(py::module_& m);

// The two dates fetching_dialog defaults to, computed now through the
// module's `dt`, start first: every call that omits them gets the moment of
// import.
std::vector<py::object> dialog_dates(py::module_& m);

}  // namespace detail

// The modules a fetch module reaches through its own attributes, bound in
// this order: configparser, dt, gzip, sys, `after_sys` (the module's own:
// os, or the Oracle driver as orcl), np, pd, `after_pd` (create_engine, or
// pymysql), and precuro.cleaning as tsc.
using named_import = std::pair<const char*, py::object>;
void bind_fetch_imports(py::module_& m, const named_import& after_sys, const named_import& after_pd);

template <const fetch_module& M>
void def_fetching_data(py::module_& m, const char* doc) {
  glue::def(m, signatures::kFetchingData, detail::of_module<M, fetching_data>(signatures::kFetchingData), doc,
            py::call_guard<quiet_reads>());
}

template <const fetch_module& M>
void def_fetching_dialog(py::module_& m, const char* doc) {
  glue::def_computed(m, signatures::kFetchingDialog, detail::of_module<M, fetching_dialog>(signatures::kFetchingDialog),
                     doc, detail::dialog_dates(m), py::call_guard<quiet_reads>());
}

template <const fetch_module& M>
void def_inventory_and_availability(py::module_& m) {
  glue::def(m, signatures::kInventory, detail::of_module<M, inventory>(signatures::kInventory), docs::kInventory,
            py::call_guard<quiet_reads>());
  glue::def(m, signatures::kAvailability, detail::of_module<M, availability>(signatures::kAvailability),
            docs::kAvailability, py::call_guard<quiet_reads>());
}

// _plan, _read and their class: the private road of the package's own
// callers (precuro.bulk), which plan a request once and read it by ranges.
template <const fetch_module& M>
void def_plan_and_read(py::module_& m) {
  detail::bind_plan_class(m);
  glue::def(m, signatures::kPlan, detail::of_module<M, detail::plan_object>(signatures::kPlan), docs::kPlan,
            py::call_guard<quiet_reads>());
  glue::def(m, signatures::kRead, detail::of_module<M, detail::read_object>(signatures::kRead), docs::kRead,
            py::call_guard<quiet_reads>());
  glue::def(m, signatures::kBatchOfFrame, detail::batch_of_frame_object, docs::kBatchOfFrame);
  glue::def(m, signatures::kAvailabilityRead,
            detail::of_module<M, detail::availability_read_object>(signatures::kAvailabilityRead),
            docs::kAvailabilityRead, py::call_guard<quiet_reads>());
}

}  // namespace precuro::fetch_common
