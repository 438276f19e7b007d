// Standing loads: fixed calls of the module's fetching_data, with the
// clean-up each load needs.
#include "fetching/columns.h"
#include "fetching/fetching.h"
#include "glue/interp.h"

namespace precuro::fetching {
namespace {

using precuro::glue::module_attr;

// "%Y%m%d" of the module's dt.datetime.today() (plus `shift` when given).
py::object today_text(const py::object& shift = py::object()) {
  py::object now = module_attr(module_name(), "dt").attr("datetime").attr("today")();
  if (shift) now = now + shift;
  return now.attr("strftime")("%Y%m%d");
}

// Through the module attribute, so that a rebound fetching_data serves the loads.
py::object fetch(const py::tuple& args, const py::dict& kwargs = py::dict()) {
  return module_attr(module_name(), "fetching_data")(*args, **kwargs);
}

py::object compare(const py::handle& a, const py::handle& b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object load_Oracle_data_daily(py::object conn, py::object period, py::object is_preprocessed, py::object item,
                                  py::object datatype, py::object gzip_flag) {
  py::object days = py::int_(-1) * period;
  py::object start = today_text(module_attr(module_name(), "dt").attr("timedelta")(py::arg("days") = days));
  py::object end = today_text();
  py::dict options;
  options["gzip_flag"] = gzip_flag;
  return fetch(py::make_tuple(conn, start, end, item, "全部", datatype, is_preprocessed), options);
}

py::object load_Oracle_data_resistivity_year(py::object conn, py::object date_0) {
  py::object df = fetch(py::make_tuple(conn, date_0, today_text(), "直流单装置地电阻率", "全部", "小时值", "预处理库"));
  py::object loc = df.attr("loc");
  py::object items = compare(df["ITEMID"], py::str("3211"), Py_EQ) | compare(df["ITEMID"], py::str("3212"), Py_EQ);
  py::object low = compare(df["STATIONID"], py::str("370082"), Py_EQ) & items &
                   compare(df["OBSVALUE"], py::int_(8), Py_LT);
  loc[py::make_tuple(low, "OBSVALUE")] = module_attr(module_name(), "np").attr("nan");
  return df;
}

py::object load_Oracle_data_water_year(py::object conn) {
  py::object df = fetch(py::make_tuple(conn, "20090101", today_text(), "水位", "郯城", "日均值", "预处理库"));
  df = df.attr("replace")("37005h", "37005H", py::arg("regex") = true);
  set_column(df, "OBSVALUE", df["OBSVALUE"].attr("astype")("float32"));
  py::object index = df.attr("index");
  py::object days = module_attr(module_name(), "pd").attr("date_range")(py::arg("start") = index.attr("min")(),
                                                                       py::arg("end") = index.attr("max")());
  return df.attr("reindex")(days).attr("bfill")();
}

}  // namespace precuro::fetching
