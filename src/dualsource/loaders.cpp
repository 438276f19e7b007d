// The standing loads: fixed requests to the module's own fetching_data, so
// they read the MySQL copy and need a connection from conn_to_MySQL.
#include "dualsource/dualsource.h"
#include "dualsource/frame_edit.h"
#include "dualsource/sql_values.h"
#include "glue/interp.h"

namespace precuro::dualsource {

using glue::module_attr;

namespace {

// The module's `dt` is looked up at every call, so a rebound `dt` fixes today.
py::object now(const char* self) { return module_attr(self, "dt").attr("datetime").attr("today")(); }

py::object today_text(const char* self) { return now(self).attr("strftime")("%Y%m%d"); }

py::object fetch(const char* self, const py::object& conn, const py::object& startdate, const py::object& enddate,
                 const char* methodname, const char* stationname, const char* data_type) {
  return module_attr(self, "fetching_data")(conn, startdate, enddate, methodname, stationname, data_type,
                                            "预处理库");
}

py::object compare(const py::object& left, const py::object& right, int op) {
  PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag) {
  const char* self = module_name();
  // Negated by multiplication, so a float counts fractions of a day.
  py::object span = module_attr(self, "dt").attr("timedelta")(py::arg("days") = period * py::int_(-1));
  py::object startdate = (now(self) + span).attr("strftime")("%Y%m%d");
  py::object enddate = today_text(self);
  return module_attr(self, "fetching_data")(conn, startdate, enddate, item, "全部", datatype, is_preprocessed,
                                            py::arg("gzip_flag") = gzip_flag);
}

py::object load_Oracle_data_resistivity_year(py::object conn) {
  const char* self = module_name();
  py::object df = fetch(self, conn, py::str("20090101"), today_text(self), "直流单装置地电阻率", "全部", "小时值");
  // Readings below 8 of the two resistivity items at this station are not
  // trusted.
  py::object station = compare(df["STATIONID"], py::str("370082"), Py_EQ);
  py::object item = compare(df["ITEMID"], py::str("3211"), Py_EQ) | compare(df["ITEMID"], py::str("3212"), Py_EQ);
  py::object low = compare(df["OBSVALUE"], py::int_(8), Py_LT);
  df.attr("loc")[py::make_tuple(station & item & low, "OBSVALUE")] = module_attr(self, "np").attr("nan");
  return df;
}

py::object load_Oracle_data_water_year(py::object conn) {
  const char* self = module_name();
  py::object df = fetch(self, conn, py::str("20090101"), today_text(self), "水位", "郯城", "日均值");
  df.attr("replace")("37005h", "37005H", py::arg("inplace") = true, py::arg("regex") = true);
  set_column(df, "OBSVALUE", df["OBSVALUE"].attr("astype")("float32"));
  py::object index = df.attr("index");
  py::object every_day = module_attr(self, "pd").attr("date_range")(py::arg("start") = index.attr("min")(),
                                                                    py::arg("end") = index.attr("max")());
  df = df.attr("reindex")(every_day);
  df.attr("bfill")(py::arg("inplace") = true);
  return df;
}

}  // namespace precuro::dualsource
