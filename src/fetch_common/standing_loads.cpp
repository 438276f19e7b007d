#include "fetch_common/standing_loads.h"

#include "fetch_common/frames.h"
#include "glue/interp.h"

namespace precuro::fetch_common {
namespace {

using glue::compare;

// The module's `dt` is looked up at every call, so a rebound `dt` fixes today.
py::object now(const fetch_module& module) { return module.attr("dt").attr("datetime").attr("today")(); }

py::object today_text(const fetch_module& module) { return now(module).attr("strftime")("%Y%m%d"); }

// fetching_data(conn, startdate, today, methodname, stationname, data_type, "预处理库").
py::object fetch_preprocessed(const fetch_module& module, const py::object& conn, const py::object& startdate,
                              const char* methodname, const char* stationname, const char* data_type) {
  py::object enddate = today_text(module);
  return module.attr("fetching_data")(conn, startdate, enddate, methodname, stationname, data_type, "预处理库");
}

}  // namespace

py::object load_daily(const fetch_module& module, const py::object& conn, const py::object& period,
                      const py::object& is_preprocessed, const py::object& item, const py::object& datatype,
                      const py::object& gzip_flag) {
  // Negated by multiplication, so a float counts fractions of a day.
  py::object span = module.attr("dt").attr("timedelta")(py::arg("days") = py::int_(-1) * period);
  py::object startdate = (now(module) + span).attr("strftime")("%Y%m%d");
  py::object enddate = today_text(module);
  return module.attr("fetching_data")(conn, startdate, enddate, item, "全部", datatype, is_preprocessed,
                                      py::arg("gzip_flag") = gzip_flag);
}

py::object load_resistivity_year(const fetch_module& module, const py::object& conn, const py::object& date_0) {
  py::object df = fetch_preprocessed(module, conn, date_0, "直流单装置地电阻率", "全部", "小时值");
  // The indexer first: a missing frame (None) fails there, with the
  // interpreter's AttributeError.
  py::object loc = df.attr("loc");
  // Readings below 8 of the two resistivity items at this station are not
  // trusted.
  py::object station = compare(df["STATIONID"], py::str("370082"), Py_EQ);
  py::object item = compare(df["ITEMID"], py::str("3211"), Py_EQ) | compare(df["ITEMID"], py::str("3212"), Py_EQ);
  py::object low = compare(df["OBSVALUE"], py::int_(8), Py_LT);
  loc[py::make_tuple(station & item & low, "OBSVALUE")] = module.attr("np").attr("nan");
  return df;
}

py::object load_water_year(const fetch_module& module, const py::object& conn) {
  py::object df = fetch_preprocessed(module, conn, py::str("20090101"), "水位", "郯城", "日均值");
  df.attr("replace")("37005h", "37005H", py::arg("inplace") = true, py::arg("regex") = true);
  set_column(df, "OBSVALUE", df["OBSVALUE"].attr("astype")("float32"));
  py::object index = df.attr("index");
  py::object every_day = module.attr("pd").attr("date_range")(py::arg("start") = index.attr("min")(),
                                                              py::arg("end") = index.attr("max")());
  df = df.attr("reindex")(every_day);
  df.attr("bfill")(py::arg("inplace") = true);
  return df;
}

}  // namespace precuro::fetch_common
