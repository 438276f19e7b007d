/*
 * Converts pandas time dtypes to nanoseconds. nanosecond_dtype picks the target dtype, or None
 * when nothing changes. nanosecond_index and nanosecond_columns call astype only where that target
 * is not None, so nanosecond data comes back untouched.
 */
#include "glue/times.h"

#include <pybind11/numpy.h>

#include <string>

#include "glue/interp.h"

namespace precuro::glue {

py::object nanosecond_dtype(const py::object& dtype) {
  if (py::isinstance<py::dtype>(dtype)) {
    const py::dtype plain = py::reinterpret_borrow<py::dtype>(dtype);
    // A numpy dtype of any kind but 'M' holds no times. One already spelled "datetime64[ns]" is
    // kept, so both give None.
    if (plain.kind() != 'M' || py::str(plain).cast<std::string>() == "datetime64[ns]") return py::none();
    return py::str("datetime64[ns]");
  }
  // Zoned times (DatetimeTZDtype), made anew through the dtype's own type.
  if (!has_attr(dtype, "tz") || !has_attr(dtype, "unit")) return py::none();
  if (py::str(dtype.attr("unit")).cast<std::string>() == "ns") return py::none();
  // The dtype's own class is called with the unit "ns" and the same tz, giving a zoned nanosecond
  // dtype.
  return py::type::of(dtype)("ns", dtype.attr("tz"));
}

py::object nanosecond_index(const py::object& index) {
  py::object ns = nanosecond_dtype(index.attr("dtype"));
  return ns.is_none() ? index : index.attr("astype")(ns);
}

void nanosecond_columns(const py::object& frame) {
  // The dtypes are listed once, before any column is replaced.
  const py::list dtypes = frame.attr("dtypes").attr("tolist")();
  const py::object iloc = frame.attr("iloc");
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  for (std::size_t i = 0; i < dtypes.size(); ++i) {
    py::object ns = nanosecond_dtype(dtypes[i]);
    if (ns.is_none()) continue;
    // By position: the frame may hold two columns of one name.
    py::object column = iloc[py::make_tuple(all_rows, i)];
    frame.attr("isetitem")(i, column.attr("astype")(ns));
  }
}

}  // namespace precuro::glue
