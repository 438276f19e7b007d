// The parameters of every exported function, declared once.
//
// Each declaration gives the function's name and its parameters in order,
// each required or with its default. From it come, at import:
// - the binding of a call's arguments (glue/expose.cpp), with the
//   TypeError a Python function of the same parameters raises for a wrong
//   call;
// - the first line of the docstring, "name(params)", which help() and
//   inspect.signature read (the rest of the docstring is in docstrings.h);
// - the module's `_signatures`, which the tests hold the stubs
//   (src/precuro/*.pyi) and the README's signature lines against.
// A new parameter: add it here and to the stub (and the README line where
// the README gives the signature), and take it in the function itself.
//
// Contracts
// - Declarations only, evaluated at compile time: nothing here touches the
//   interpreter, allocates or throws.
#pragma once

#include <array>
#include <cstddef>

#include "core/vocabulary.h"

namespace precuro::signatures {

// What a parameter the caller leaves out is.
enum class fallback {
  none,       // nothing: the parameter is required
  text,       // the text `text` (UTF-8)
  no,         // False
  yes,        // True
  nothing,    // None
  at_import,  // a value the module computes once, when it is imported;
              // `text` says in words what it is ("<...>" in the signature line)
};

struct param {
  const char* name;
  fallback kind = fallback::none;
  const char* text = nullptr;
  bool keyword_only = false;  // after the "*" of the signature
};

constexpr param required(const char* name) { return {name}; }
constexpr param text(const char* name, const char* value) { return {name, fallback::text, value}; }
constexpr param flag(const char* name, bool value) { return {name, value ? fallback::yes : fallback::no}; }
constexpr param absent(const char* name) { return {name, fallback::nothing}; }
constexpr param at_import(const char* name, const char* words) { return {name, fallback::at_import, words}; }
// A parameter a caller can only name: keyword-only parameters come last.
constexpr param by_keyword(param p) {
  p.keyword_only = true;
  return p;
}

// The most parameters a function may declare (the binding keeps them on the stack).
inline constexpr std::size_t kMaxParams = 16;

template <std::size_t N>
struct signature {
  static_assert(N <= kMaxParams);
  const char* name;
  std::array<param, N> params;
};

template <typename... P>
constexpr signature<sizeof...(P)> declare(const char* name, P... params) {
  return {name, {params...}};
}

// The parameters of `sig` under another name.
template <std::size_t N>
constexpr signature<N> renamed(const signature<N>& sig, const char* name) {
  return {name, sig.params};
}

// The parameters of `sig` and `extra` after them.
template <std::size_t N>
constexpr signature<N + 1> appended(const signature<N>& sig, const char* name, param extra) {
  signature<N + 1> out{name, {}};
  for (std::size_t i = 0; i < N; ++i) out.params[i] = sig.params[i];
  out.params[N] = extra;
  return out;
}

// "全部"
inline constexpr const char* kAll = vocabulary::kAll.data();

// ---- precuro.cleaning -------------------------------------------------------

inline constexpr auto kSplitLines = declare("split_lines", required("df"), required("sample_by_seconds"));
inline constexpr auto kConcatDf = declare("concat_df", required("df_1"), required("df_2"));
inline constexpr auto kRemoveSteps = declare("remove_steps_v2", required("df"), flag("remove_peaks_steps", false));
inline constexpr auto kOnGrid = declare("on_grid", required("df"), required("data_type"), flag("wide", false));
inline constexpr auto kGaps = declare("gaps", required("df"), required("data_type"));

// ---- precuro.fetching, and what precuro.dualsource shares with it -----------

inline constexpr auto kConnToOracle = declare("conn_to_Oracle", required("db"));
inline constexpr auto kTimeseriesInfo = declare("timeseries_info", required("conn"));
inline constexpr auto kLoadDaily =
    declare("load_Oracle_data_daily", required("conn"), required("period"), required("is_preprocessed"),
            required("item"), required("datatype"), flag("gzip_flag", false));
inline constexpr auto kLoadResistivity =
    declare("load_Oracle_data_resistivity_year", required("conn"), text("date_0", "20090101"));
inline constexpr auto kLoadWater = declare("load_Oracle_data_water_year", required("conn"));
// _plan takes the request of fetching_data, which also takes what to add to the frame.
inline constexpr auto kPlan =
    declare("_plan", required("conn"), required("startdate"), required("enddate"), required("methodname"),
            required("stationname"), required("data_type"), required("base_type"), text("itemname", kAll),
            flag("gzip_flag", false), flag("my_split_lines", true), text("pointid", ""));
inline constexpr auto kFetchingData = appended(kPlan, "fetching_data", by_keyword(flag("names", false)));
// The two dates are computed once, when the module is imported, start first.
inline constexpr auto kFetchingDialog =
    declare("fetching_dialog", required("conn"), at_import("startdate", "the moment of import minus one day"),
            at_import("enddate", "the moment of import"), text("methodname", kAll), text("stationname", kAll),
            text("itemname", kAll), text("log_type", "313"));
inline constexpr auto kFetchingDialogZq = declare("fetching_dialog_zq");

// ---- both fetch modules: the request planned once, read by date range --------

inline constexpr auto kRead =
    declare("_read", required("conn"), required("plan"), required("startdate"), required("enddate"), absent("station"),
            by_keyword(flag("names", false)), by_keyword(flag("arrow", false)));

// ---- both fetch modules: what exists, and how complete it is -----------------

inline constexpr auto kInventory = declare("inventory", required("conn"), text("methodname", kAll),
                                           text("stationname", kAll), absent("startdate"), absent("enddate"));
inline constexpr auto kAvailability =
    declare("availability", required("conn"), required("startdate"), required("enddate"), required("methodname"),
            required("stationname"), required("data_type"), required("base_type"), text("itemname", kAll),
            flag("gzip_flag", false), text("pointid", ""));
inline constexpr auto kBatchOfFrame = declare("_batch_of_frame", required("frame"), flag("names", false));
inline constexpr auto kAvailabilityRead = declare("_availability_read", required("conn"), required("plan"),
                                                  required("startdate"), required("enddate"), absent("station"));

// ---- precuro.dualsource -----------------------------------------------------

inline constexpr auto kConnToOracleDirect = declare("conn_to_Oracle", required("basetype"));
inline constexpr auto kConnToMySQL = declare("conn_to_MySQL", required("basetype"));
inline constexpr auto kLoadResistivityDual = declare("load_Oracle_data_resistivity_year", required("conn"));

}  // namespace precuro::signatures
